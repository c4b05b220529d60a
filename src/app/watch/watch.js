// The relay's watch page: the registered cameras and pushed streams, from
// the relay's own API, on a wall of 1, 4, 9 or 16 tiles played over
// WebSocket-FLV. WebSocket rather than HTTP-FLV because a browser opens at
// most six HTTP/1.1 connections to one host, and each endless FLV body
// holds one: a seventh tile would never start.
(() => {
  "use strict";

  const SIZES = [1, 4, 9, 16];
  const POLL_MS = 2000;     // registry and stats
  // A tile that lost its stream tries again this often, and starts at once
  // when the relay says the stream is back: with the relay's own retry of
  // a camera (5 s) it plays again within 10 s of the camera's return.
  const RETRY_MS = 1000;
  const STALL_MS = 6000;    // a connected tile whose picture stands this long starts over
  const OPEN_GRACE_MS = 10000;  // time a new connection gets to show its first picture

  const NO_PLAYER = "No player: mpegts.js is missing from this build of camrelay.";
  const meta = document.querySelector('meta[name="camrelay-flv-port"]');
  const flvPort = meta ? meta.content : "1936";
  const $ = (sel) => document.querySelector(sel);
  const grid = $("#grid");

  // name -> {name, label, kind: "camera" | "stream", online, ws, known}
  const sources = new Map();
  // Stream name -> its stats entry ({width, height, fps, bitrate_kbps}).
  let stats = new Map();
  let statsServed = true;  // until the relay answers that it has none

  let layout = 4;
  let wall = [];         // stream names by tile position
  let before = null;     // the wall to go back to from a single stream
  const tiles = [];

  // ---- helpers -----------------------------------------------------------

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function smallestGrid(n) {
    return SIZES.find((s) => s >= n) || SIZES[SIZES.length - 1];
  }

  // The name the page knows a published path by: a camera's is "rtsp_"
  // and its id, as queryipc lists it; a pushed path's is the path itself.
  function nameOfStats(entry) {
    if (entry.id) return "rtsp_" + entry.id;
    return String(entry.path || "").replace(/^\//, "");
  }

  // Where a stream plays: the camera's publish_ws when the relay gave one,
  // on the host this page came from (the host the operator reaches the
  // relay by), else the stream's name on the FLV port.
  function wsUrl(name) {
    const src = sources.get(name);
    if (src && src.ws) {
      try {
        const u = new URL(src.ws);
        u.hostname = location.hostname;
        return u.href;
      } catch (e) { /* built below */ }
    }
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const path = name.split("/").map(encodeURIComponent).join("/");
    return `${scheme}//${location.hostname}:${flvPort}/${path}.flv`;
  }

  // /manage/stats by the page's names.
  function statEntries(j) {
    const out = new Map();
    for (const e of (j && j.list) || []) out.set(nameOfStats(e), e);
    return out;
  }

  // ---- the relay's API ---------------------------------------------------

  async function poll() {
    try {
      const r = await fetch("/manage/queryipc", {cache: "no-store"});
      if (r.ok) {
        const j = await r.json();
        const seen = new Set();
        for (const rec of j.list || []) {
          const name = "rtsp_" + rec.id;
          seen.add(name);
          sources.set(name, {name, label: rec.id, kind: "camera", online: !!rec.online,
                             ws: rec.publish_ws || "", known: true});
        }
        for (const [n, s] of sources) if (s.kind === "camera" && !seen.has(n)) sources.delete(n);
      }
    } catch (e) { /* the relay is away: tiles show it */ }
    if (statsServed) {
      try {
        const r = await fetch("/manage/stats", {cache: "no-store"});
        if (r.status === 404 || r.status === 405) {
          statsServed = false;
          stats = new Map();
        } else if (r.ok) {
          stats = statEntries(await r.json());
        }
      } catch (e) { /* next time */ }
      // Streams pushed to the relay that no camera stands behind.
      for (const [name, e] of stats) {
        if (!e.id && !sources.has(name)) {
          sources.set(name, {name, label: name, kind: "stream", online: true, ws: "", known: true});
        }
      }
      for (const [n, s] of sources) {
        if (s.kind !== "stream") continue;
        s.online = stats.has(n);
        if (!s.online && !wall.includes(n)) sources.delete(n);
      }
    }
    renderList();
    tiles.forEach((t) => t.sourceChanged());
    setTimeout(poll, POLL_MS);
  }

  // ---- one tile ------------------------------------------------------------

  class Tile {
    constructor(index) {
      this.index = index;
      this.name = "";
      this.player = null;
      this.root = el("div", "tile free");
      this.video = el("video");
      this.video.muted = true;
      this.video.autoplay = true;
      this.video.playsInline = true;
      this.top = el("div", "top");
      this.label = el("span", "label");
      this.state = el("span", "state");
      this.top.append(this.label, this.state);
      this.info = el("div", "bottom");
      this.msg = el("div", "msg");
      this.tools = el("div", "tools");
      this.alone = el("button", "", "⤢");
      this.alone.title = "Watch alone";
      this.alone.addEventListener("click", () => (before ? back() : watchAlone(this.name)));
      const close = el("button", "", "✕");
      close.title = "Remove from the grid";
      close.addEventListener("click", () => place(this.index, ""));
      this.tools.append(this.alone, close);
      this.root.append(this.video, this.top, this.info, this.msg, this.tools);
      // The picture moving shows at once, not at the next tick.
      this.video.addEventListener("timeupdate", () => {
        if (!this.player) return;
        this.sample(performance.now());
        if (this.root.dataset.state !== "playing") this.showState(performance.now());
      });
      this.root.addEventListener("dblclick", () => {
        if (!this.name) return;
        if (before) back(); else watchAlone(this.name);
      });
      this.reset();
    }

    reset() {
      this.lastTime = -1;
      this.lastAdvance = 0;
      this.startedAt = 0;
      this.retryAt = 0;
      this.fails = 0;        // attempts in a row that showed no picture
      this.frames = null;    // decoded frames at the last tick, for the rate
      this.framesAt = 0;
      this.fps = 0;
      this.kbps = 0;
      this.media = null;
    }

    show(name) {
      if (name === this.name) return;
      this.stop();
      this.reset();
      this.name = name;
      this.root.classList.toggle("free", !name);
      this.root.dataset.stream = name;
      const src = sources.get(name);
      this.label.textContent = name ? (src ? src.label : name) : "";
      this.msg.textContent = name ? "" : "empty";
      this.info.textContent = "";
      this.mode();
      if (name) this.start(); else this.setState("");
    }

    // The tile's button leads to the stream alone, or back from it.
    mode() {
      this.alone.textContent = before ? "⤡" : "⤢";
      this.alone.title = before ? "Back to the grid" : "Watch alone";
    }

    offline() {
      const src = sources.get(this.name);
      if (src && src.known) return !src.online;
      return this.fails >= 2;
    }

    start() {
      this.stop();
      if (!this.name) return;
      if (!window.mpegts) {
        this.msg.textContent = NO_PLAYER;
        return;
      }
      if (!mpegts.isSupported()) {
        this.msg.textContent = "This browser cannot play FLV (no Media Source Extensions).";
        return;
      }
      this.startedAt = performance.now();
      this.lastTime = -1;
      this.gotData = false;
      const p = mpegts.createPlayer({type: "flv", isLive: true, url: wsUrl(this.name)}, {
        enableWorker: false,
        enableStashBuffer: false,
        lazyLoad: false,
        autoCleanupSourceBuffer: true,
        autoCleanupMaxBackwardDuration: 20,
        autoCleanupMinBackwardDuration: 10,
        // Stays near live instead of drifting behind on a long watch.
        liveBufferLatencyChasing: true,
        liveBufferLatencyChasingOnPaused: true,
        liveBufferLatencyMaxLatency: 1.5,
        liveBufferLatencyMinRemain: 0.3,
      });
      p.on(mpegts.Events.ERROR, () => this.fail());
      p.on(mpegts.Events.LOADING_COMPLETE, () => this.fail());
      p.on(mpegts.Events.MEDIA_INFO, (m) => { this.media = m; });
      p.on(mpegts.Events.STATISTICS_INFO, (s) => {
        if (s && typeof s.speed === "number") {
          this.kbps = this.kbps ? this.kbps * 0.7 + s.speed * 8 * 0.3 : s.speed * 8;
          if (s.speed > 0) this.gotData = true;
        }
      });
      p.attachMediaElement(this.video);
      p.load();
      const pr = p.play();
      if (pr && pr.catch) pr.catch(() => {});
      this.player = p;
    }

    stop() {
      const p = this.player;
      this.player = null;
      if (!p) return;
      try { p.pause(); } catch (e) { /* gone already */ }
      try { p.unload(); } catch (e) { /* gone already */ }
      try { p.detachMediaElement(); } catch (e) { /* gone already */ }
      try { p.destroy(); } catch (e) { /* gone already */ }
      this.video.removeAttribute("src");
      try { this.video.load(); } catch (e) { /* nothing to load */ }
    }

    fail() {
      if (!this.player) return;
      this.stop();
      if (!this.gotData && this.lastAdvance < this.startedAt) this.fails++;
      this.retryAt = performance.now() + RETRY_MS;
      this.showState(performance.now());
    }

    sourceChanged() {
      if (!this.name) return;
      const src = sources.get(this.name);
      if (src) this.label.textContent = src.label;
      // Back online: no need to wait for the next try.
      if (!this.player && src && src.online && window.mpegts) {
        this.start();
        this.showState(performance.now());
      }
    }

    setState(s) {
      if (this.root.dataset.state === s) return;
      this.root.dataset.state = s;
      this.state.textContent = s;
    }

    // Notes whether the picture moved since the last look.
    sample(now) {
      const t = this.video.currentTime;
      if (t > this.lastTime + 0.001 && this.lastTime >= 0) {
        this.lastAdvance = now;
        this.fails = 0;
      }
      this.lastTime = t;
    }

    showState(now) {
      const playing = !!this.player && now - this.lastAdvance < 2500 && this.lastAdvance > this.startedAt;
      this.setState(playing ? "playing" : (this.offline() ? "offline" : "reconnecting"));
      this.msg.textContent = playing ? "" : (this.offline() ? "offline" : "connecting…");
      return playing;
    }

    tick() {
      if (!this.name) return;
      if (!window.mpegts) {
        this.setState("");
        this.msg.textContent = NO_PLAYER;
        return;
      }
      const now = performance.now();
      if (this.player) {
        this.sample(now);
        const since = Math.max(this.lastAdvance, this.startedAt);
        if (now - since > (this.lastAdvance > this.startedAt ? STALL_MS : OPEN_GRACE_MS)) {
          this.fail();  // connected but no picture moves: start over
          return;
        }
      } else if (now >= this.retryAt) {
        this.start();
      }
      this.updateInfo(this.showState(now), now);
    }

    updateInfo(playing, now) {
      const q = this.video.getVideoPlaybackQuality ? this.video.getVideoPlaybackQuality() : null;
      if (q) {
        if (this.frames !== null && q.totalVideoFrames >= this.frames && now > this.framesAt) {
          const f = (q.totalVideoFrames - this.frames) * 1000 / (now - this.framesAt);
          this.fps = this.fps ? this.fps * 0.6 + f * 0.4 : f;
        }
        this.frames = q.totalVideoFrames;
        this.framesAt = now;
      }
      if (!playing) {
        this.info.textContent = "";
        return;
      }
      const st = stats.get(this.name);
      const w = st && st.width ? st.width : this.video.videoWidth;
      const h = st && st.height ? st.height : this.video.videoHeight;
      // Counted frames first: a stream's own announcement may be missing or off.
      let fps = st && st.fps ? st.fps : (this.fps || (this.media && this.media.fps) || 0);
      const kbps = st && st.bitrate_kbps ? st.bitrate_kbps : this.kbps;
      fps = Math.round(fps * 10) / 10;
      this.info.textContent = `${w}×${h} · ${fps} fps · ${Math.round(kbps)} kbit/s`;
    }
  }

  // ---- the wall ------------------------------------------------------------

  function setLayout(n, keepUrl) {
    layout = n;
    grid.style.setProperty("--cols", String(Math.sqrt(n)));
    grid.style.setProperty("--mcols", n === 1 ? "1" : "2");
    grid.classList.toggle("single", n === 1);
    while (tiles.length < n) {
      const t = new Tile(tiles.length);
      tiles.push(t);
      grid.append(t.root);
    }
    while (tiles.length > n) {
      const t = tiles.pop();
      t.stop();
      t.root.remove();
    }
    tiles.forEach((t, i) => {
      t.show(wall[i] || "");
      t.mode();
    });
    document.querySelectorAll("#layouts button").forEach((b) => {
      b.classList.toggle("on", Number(b.dataset.n) === n && !before);
    });
    if (!keepUrl) saveUrl();
    renderList();
  }

  function place(i, name) {
    while (wall.length <= i) wall.push("");
    wall[i] = name;
    while (wall.length && !wall[wall.length - 1]) wall.pop();
    if (tiles[i]) tiles[i].show(name);
    saveUrl();
    renderList();
  }

  function toggle(name) {
    const at = wall.slice(0, layout).indexOf(name);
    if (at >= 0) return place(at, "");
    if (before) back();
    let free = -1;
    for (let i = 0; i < layout; i++) if (!wall[i]) { free = i; break; }
    if (free < 0 && layout < 16) {
      const n = SIZES[SIZES.indexOf(layout) + 1];
      setLayout(n);
      for (let i = 0; i < n; i++) if (!wall[i]) { free = i; break; }
    }
    place(free < 0 ? layout - 1 : free, name);
  }

  function watchAlone(name) {
    if (!name) return;
    if (!before) before = {layout, wall: wall.slice()};
    wall = [name];
    setLayout(1);
  }

  function back() {
    if (!before) return;
    const b = before;
    before = null;
    wall = b.wall;
    setLayout(b.layout);
  }

  function saveUrl() {
    const names = wall.slice(0, layout).filter(Boolean);
    const q = new URLSearchParams();
    if (names.length) q.set("streams", names.join(","));
    if (layout !== smallestGrid(names.length) || !names.length) q.set("grid", String(layout));
    const s = q.toString().replace(/%2C/g, ",");
    history.replaceState(null, "", s ? "?" + s : location.pathname);
  }

  function renderList() {
    const list = $("#list");
    const shown = new Set(wall.slice(0, layout).filter(Boolean));
    const all = [...sources.values()].sort((a, b) =>
      a.kind === b.kind ? a.label.localeCompare(b.label) : (a.kind === "camera" ? -1 : 1));
    $("#empty").hidden = all.length > 0;
    list.replaceChildren(...all.map((s) => {
      const li = el("li");
      li.dataset.stream = s.name;
      li.classList.toggle("shown", shown.has(s.name));
      const dot = el("span", "dot" + (s.online ? " online" : ""));
      dot.title = s.online ? "online" : "offline";
      li.append(dot, el("span", "name", s.label), el("span", "kind", s.kind === "camera" ? "camera" : "pushed"));
      li.title = s.name;
      li.addEventListener("click", (ev) => { if (ev.detail < 2) toggle(s.name); });
      li.addEventListener("dblclick", () => watchAlone(s.name));
      return li;
    }));
  }

  // ---- start ---------------------------------------------------------------

  // A relay built without the player says so, once, for the whole page.
  if (!window.mpegts) {
    const b = $("#noplayer");
    b.hidden = false;
  }

  document.querySelectorAll("#layouts button").forEach((b) => {
    b.addEventListener("click", () => {
      before = null;
      setLayout(Number(b.dataset.n));
    });
  });
  $("#clear").addEventListener("click", () => {
    before = null;
    wall = [];
    setLayout(layout);
  });
  $("#menu").addEventListener("click", () => document.body.classList.toggle("menu"));

  const q = new URLSearchParams(location.search);
  const asked = (q.get("streams") || "").split(",").map((s) => s.trim()).filter(Boolean).slice(0, 16);
  const askedGrid = Number(q.get("grid"));
  let autofill = asked.length === 0;
  wall = asked;
  setLayout(SIZES.includes(askedGrid) && askedGrid >= asked.length ? askedGrid : smallestGrid(asked.length), true);

  // With no streams asked for, the wall opens on what the relay has.
  const firstPoll = poll;
  (async () => {
    await firstPoll();
    if (autofill && wall.length === 0) {
      const names = [...sources.values()].sort((a, b) => (b.online - a.online) || a.label.localeCompare(b.label))
        .slice(0, 16).map((s) => s.name);
      if (names.length) {
        wall = names;
        setLayout(smallestGrid(names.length));
      }
    }
    autofill = false;
  })();
  setInterval(() => tiles.forEach((t) => t.tick()), 1000);
})();
