"""WebSocket-FLV and the watch page, with the real things: headless Chromium
(Debian's package) playing through mpegts.js, stock GStreamer cameras pulled
by the relay, and a raw WebSocket client for what no browser sends.

One relay, one set of cameras and one browser serve every case: nine
cameras are registered, eight of them on one shared GStreamer camera and
the ninth on a camera of its own that is stopped and started again; two
more, with ids that URLs must escape, share the first camera; ffmpeg pushes
a heavy stream (about 15 Mbit/s) of its own."""
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import harness
import media
import wsclient
from test_camera_pull import Camera, CallbackReceiver, api
from test_http_flv_browser import MPEGTS, PageServer, chromium_command

SANITIZED = os.environ.get("CAMRELAY_SANITIZED", "") in ("1", "ON", "TRUE", "true", "on")
SLACK = 2.0 if SANITIZED else 1.0
IDS = [f"cam{i}" for i in range(1, 10)]
FLAKY = "cam9"  # on its own camera, which the offline case stops
ODD_IDS = ["odd%41id", "a/b"]  # URLs escape them; the page must not take them for other streams
HEAVY = "ws_heavy"  # pushed by ffmpeg


def artifact_dir():
    base = os.environ.get("CAMRELAY_BUILD_DIR") or tempfile.gettempdir()
    d = os.path.join(base, "test-artifacts")
    os.makedirs(d, exist_ok=True)
    return d


class Browser:
    """Headless Chromium with DevTools on a free port; each page opened in
    a window of its own, so that none is a background tab."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="camrelay-chromium-")
        cmd = chromium_command(self.profile, "--disable-background-timer-throttling",
                               "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
                               "--disable-background-media-suspend", "--window-size=1280,800",
                               "--remote-debugging-port=0", "about:blank")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")

        def written():
            if not os.path.exists(port_file):
                return False
            with open(port_file) as f:
                return f.read().count("\n") >= 1
        if not media.wait_until(written, timeout=30, step=0.1):
            raise RuntimeError("Chromium did not open DevTools")
        with open(port_file) as f:
            self.port = int(f.readline())
            browser_path = f.readline().strip()
        self.root = wsclient.DevTools(self.port, browser_path)
        self.pages = []

    def open(self, url, width=1280, height=800):
        tid = self.root.call("Target.createTarget", url=url, newWindow=True, width=width, height=height)["targetId"]
        page = wsclient.DevTools(self.port, f"/devtools/page/{tid}")
        self.pages.append(page)
        return page

    def close(self):
        for p in self.pages + [self.root]:
            p.close()
        media.stop(self.proc, sig=signal.SIGTERM)
        shutil.rmtree(self.profile, True)


TILES = """JSON.stringify([...document.querySelectorAll('#grid .tile')].map(t => {
  const v = t.querySelector('video');
  return {stream: t.dataset.stream || '', state: t.dataset.state || '', time: v.currentTime,
          width: v.videoWidth, height: v.videoHeight, info: t.querySelector('.bottom').textContent,
          label: t.querySelector('.label').textContent};
}))"""

# Where the page's boxes lie, in CSS pixels.
GEOMETRY = """JSON.stringify((() => {
  const box = (e) => { const r = e.getBoundingClientRect(); return {l: r.left, t: r.top, r: r.right, b: r.bottom}; };
  return {vw: innerWidth, vh: innerHeight, sw: document.documentElement.scrollWidth,
          header: box(document.querySelector('header')),
          tiles: [...document.querySelectorAll('#grid .tile')].map(box)};
})())"""


class WsFlvTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(MPEGTS):
            raise unittest.SkipTest("mpegts.js is not installed (scripts/setup.sh installs it)")
        cls.cleanups = []
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        cls.cb = CallbackReceiver()
        cls.cleanups.append(cls.cb.close)
        cls.svc = harness.Camrelay(extra_args=["-c", cls.cb.url, "-PublicIP", "127.0.0.1"]).start()
        cls.cleanups.append(cls.svc.stop)
        cls.shared = Camera(harness.free_port())
        cls.cleanups.append(cls.shared.stop)
        cls.flaky = Camera(harness.free_port(), size="352x288")
        cls.cleanups.append(cls.flaky.stop)
        entries = [{"id": cid, "rtspurl": (cls.flaky if cid == FLAKY else cls.shared).url()}
                   for cid in IDS + ODD_IDS]
        assert api(cls.svc, "POST", "/manage/addipc", {"list": entries})[0] == 200
        cls.tmp = tempfile.mkdtemp(prefix="camrelay-ws-")
        cls.cleanups.append(lambda: shutil.rmtree(cls.tmp, True))
        heavy = os.path.join(cls.tmp, "heavy.mp4")
        # Noise keeps the encoder's rate up: 720p25 at about 15 Mbit/s, a
        # key frame every second.
        subprocess.run([media.FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                        "-i", "testsrc2=size=1280x720:rate=25", "-t", "4", "-vf", "noise=alls=40:allf=t",
                        "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v", "16M", "-maxrate", "16M",
                        "-bufsize", "8M", "-pix_fmt", "yuv420p", "-an", "-f", "mp4", heavy],
                       check=True, timeout=120, stdin=subprocess.DEVNULL)
        cls.pusher = subprocess.Popen([media.FFMPEG, "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                                       "-i", heavy, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                                       f"rtsp://127.0.0.1:{cls.svc.rtsp_port}/{HEAVY}"],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.cleanups.append(lambda: media.stop(cls.pusher))
        # A viewer that never reads, from the start, so that its cut is due
        # by the time the hostile cases look at it.
        if not cls.cb.wait_count(lambda r: r["online"], len(IDS + ODD_IDS), timeout=30 * SLACK):
            raise AssertionError("cameras did not come online: %s" % cls.cb.bodies())
        cls.sleeper = wsclient.WsClient(cls.svc.flv_port, "/rtsp_cam1.flv", rcvbuf=4096)
        cls.sleeper_since = time.monotonic()
        cls.cleanups.append(cls.sleeper.close)
        cls.page = PageServer()
        cls.cleanups.append(cls.page.close)
        cls.browser = Browser()
        cls.cleanups.append(cls.browser.close)
        rec = cls.query("cam1")
        cls.player = cls.browser.open(f"http://127.0.0.1:{cls.page.port}/player.html?src={rec['publish_ws']}")
        streams = ",".join("rtsp_" + cid for cid in IDS)
        cls.wall = cls.browser.open(f"http://127.0.0.1:{cls.svc.api_port}/?streams={streams}")

    @classmethod
    def tearDownClass(cls):
        for c in reversed(cls.cleanups):
            try:
                c()
            except Exception:
                pass

    @classmethod
    def query(cls, cid):
        q = urllib.parse.quote(cid, safe="")
        return json.loads(api(cls.svc, "GET", f"/manage/queryipc?id={q}")[1])["list"][0]

    def tiles(self, page=None):
        return json.loads((page or self.wall).evaluate(TILES))

    def metric(self, series):
        """The value of one series on the relay's /metrics page, or None."""
        page = self.svc.request("GET", "/metrics")[2].decode()
        for line in page.splitlines():
            if line.startswith(series + " "):
                return float(line.split()[-1])
        return None

    def stats_of(self, path):
        body = json.loads(self.svc.request("GET", "/manage/stats")[2])
        return next((e for e in body["list"] if e["path"] == path), None)

    def test_publish_ws_is_reported_and_plays_in_mpegts_js(self):
        want = f"ws://127.0.0.1:{self.svc.flv_port}/rtsp_cam1.flv"
        self.assertEqual(self.query("cam1")["publish_ws"], want)
        posted = [r for r in self.cb.records() if r["id"] == "cam1" and r["online"]]
        self.assertEqual(posted[-1]["publish_ws"], want)
        self.assertEqual(posted[-1]["publish_hls"], "")

        reports = self.page.reports

        def playing():
            return any(r["width"] > 0 and r["time"] > 0 for _, r in reports)
        self.assertTrue(media.wait_until(playing, timeout=30 * SLACK, step=0.5), reports[-3:])
        start = next(i for i, (_, r) in enumerate(reports) if r["width"] > 0 and r["time"] > 0)
        time.sleep(10.5)
        window = reports[start:]
        first, last = window[0][1], window[-1][1]
        self.assertEqual((last["width"], last["height"]), (320, 240))
        self.assertEqual(last["errors"], [])
        self.assertGreater(last["time"] - first["time"], 8.0, "10 s of wall time show about 10 s of video")
        times = [r["time"] for _, r in window]
        self.assertTrue(all(b > a for a, b in zip(times, times[1:])), times)

    def test_wall_of_nine_plays_all_at_once(self):
        names = ["rtsp_" + cid for cid in IDS]

        def all_playing():
            t = self.tiles()
            return len(t) == 9 and all(x["state"] == "playing" for x in t)
        self.assertTrue(media.wait_until(all_playing, timeout=40 * SLACK, step=0.5), self.tiles())
        before = {x["stream"]: x for x in self.tiles()}
        self.assertEqual(sorted(before), sorted(names))
        time.sleep(15)
        after = {x["stream"]: x for x in self.tiles()}
        for name in names:
            with self.subTest(stream=name):
                self.assertGreater(after[name]["time"] - before[name]["time"], 12.0, after[name])
                self.assertEqual(after[name]["state"], "playing")
                size = (352, 288) if name == "rtsp_" + FLAKY else (320, 240)
                self.assertEqual((after[name]["width"], after[name]["height"]), size)
                self.assertIn("%d×%d" % size, after[name]["info"])
                self.assertRegex(after[name]["info"], r"\d+(\.\d)? fps · \d+ kbit/s")
        shot = self.wall.call("Page.captureScreenshot", format="png")["data"]
        path = os.path.join(artifact_dir(), "ws_flv_wall_of_nine.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot))
        print(f"\nscreenshot: {path}")
        # The same wall on a phone's screen.
        self.wall.call("Emulation.setDeviceMetricsOverride", width=390, height=844, deviceScaleFactor=2, mobile=True)
        time.sleep(2)
        shot = self.wall.call("Page.captureScreenshot", format="png")["data"]
        self.wall.call("Emulation.clearDeviceMetricsOverride")
        path = os.path.join(artifact_dir(), "ws_flv_wall_on_a_phone.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot))
        print(f"screenshot: {path}")
        # The page lists every camera and the pushed stream, each once,
        # online: ids that URLs escape are no streams of their own.
        def listed():
            return json.loads(self.wall.evaluate(
                "JSON.stringify([...document.querySelectorAll('#list li')].map(li => "
                "[li.dataset.stream, li.querySelector('.kind').textContent, "
                "li.querySelector('.dot').classList.contains('online')]))"))
        want = sorted([["rtsp_" + c, "camera", True] for c in IDS + ODD_IDS] + [[HEAVY, "pushed", True]])
        self.assertTrue(media.wait_until(lambda: sorted(listed()) == want, timeout=10, step=0.5),
                        (sorted(listed()), want))

    def test_tile_goes_offline_and_plays_again_after_the_camera_returns(self):
        name = "rtsp_" + FLAKY

        def tile():
            return next(x for x in self.tiles() if x["stream"] == name)
        self.assertTrue(media.wait_until(lambda: tile()["state"] == "playing", timeout=40 * SLACK, step=0.5),
                        tile())
        self.flaky.stop()
        self.assertTrue(media.wait_until(lambda: tile()["state"] == "offline", timeout=15 * SLACK, step=0.25),
                        tile())
        time.sleep(3)
        self.assertEqual(tile()["state"], "offline")
        self.flaky.start()
        back = time.monotonic()
        stuck = tile()["time"]

        def moving():
            t = tile()
            return t["state"] == "playing" and t["time"] != stuck
        # The relay tries the camera again every 5 s; the page tries every
        # second, and at once when the relay lists the camera online again.
        self.assertTrue(media.wait_until(moving, timeout=10 * SLACK, step=0.25), tile())
        print(f"\nplaying again {time.monotonic() - back:.1f} s after the camera's return")
        others = [x for x in self.tiles() if x["stream"] != name]
        self.assertTrue(all(x["state"] == "playing" for x in others), others)

    def test_hostile_clients_are_refused_or_closed_and_the_relay_goes_on(self):
        port = self.svc.flv_port
        refusals = [
            ("bad key", dict(key="not-a-key"), 400),
            ("bad version", dict(version="8"), 426),
            ("unknown stream", dict(path="/rtsp_nothing.flv"), 404),
        ]
        for what, kw, status in refusals:
            with self.subTest(refusal=what):
                c = wsclient.WsClient(port, kw.pop("path", "/rtsp_cam1.flv"), **kw)
                self.addCleanup(c.close)
                self.assertEqual(c.status, status, c.headers)
                self.assertFalse(c.upgraded)
                self.assertNotEqual(c.headers.get("upgrade", "").lower(), "websocket")
                if status == 426:
                    self.assertEqual(c.headers.get("sec-websocket-version"), "13")

        # Frames a viewer does not send: the relay closes with a code that says why.
        # A client that answers the close, as browsers do, sees the
        # connection end at once (the relay's bound for the handshake is 10
        # s); the rest of a frame announced as 1 MB would have to come first.
        closes = [
            ("text message", lambda c: c.send_frame(wsclient.TEXT, b"hello"), 1008, True),
            ("binary message", lambda c: c.send_frame(wsclient.BINARY, b"\x00" * 100), 1008, True),
            ("1 MB frame", lambda c: c.send_frame(wsclient.BINARY, b"\x00" * 65536, length=1 << 20), 1009, False),
        ]
        for what, send, code, answered in closes:
            with self.subTest(message=what):
                c = wsclient.WsClient(port, "/rtsp_cam1.flv")
                self.addCleanup(c.close)
                self.assertTrue(c.upgraded)
                try:
                    send(c)
                except OSError:
                    pass  # the relay may have closed before the whole frame went
                self.assertEqual(wsclient.close_code(c.wait_for(wsclient.CLOSE)), code)
                if not answered:
                    continue
                c.send_frame(wsclient.CLOSE, code.to_bytes(2, "big"))
                c.sock.settimeout(5)
                with self.assertRaises((EOFError, ConnectionResetError)):
                    while True:
                        c.recv_frame()

        with self.subTest("ping, then the close handshake"):
            c = wsclient.WsClient(port, "/rtsp_cam1.flv")
            self.addCleanup(c.close)
            op, first = c.recv_message()
            self.assertEqual((op, first[:4]), (wsclient.BINARY, b"FLV\x01"))
            self.assertEqual(first[:13], bytes.fromhex("464c5601010000000900000000"))
            c.send_frame(wsclient.PING, b"are you there")
            self.assertEqual(c.wait_for(wsclient.PONG), b"are you there")
            c.send_frame(wsclient.CLOSE, (1000).to_bytes(2, "big"))
            self.assertEqual(wsclient.close_code(c.wait_for(wsclient.CLOSE)), 1000)
            with self.assertRaises((EOFError, ConnectionResetError)):
                while True:
                    c.recv_frame()

        with self.subTest("a viewer that never reads is cut"):
            s = self.sleeper
            s.sock.settimeout(2)
            deadline = self.sleeper_since + (20 + 15) * SLACK
            cut = False
            while time.monotonic() < deadline and not cut:
                try:
                    while True:
                        s._fill()
                        s.buf = b""
                except socket.timeout:
                    continue  # still connected: its backlog was read, wait for the cut
                except (EOFError, ConnectionResetError):
                    cut = True
            self.assertTrue(cut, "the stalled viewer is still connected")
            self.assertGreaterEqual(self.metric('camrelay_stream_viewers_cut_total{path="/rtsp_cam1"}') or 0, 1)

        # The relay goes on: a new viewer gets its stream, the API answers.
        c = wsclient.WsClient(port, "/rtsp_cam2.flv")
        self.addCleanup(c.close)
        self.assertTrue(c.upgraded)
        op, data = c.recv_message()
        self.assertEqual((op, data[:3]), (wsclient.BINARY, b"FLV"))
        self.assertIsNone(self.svc.proc.poll())
        self.assertEqual(api(self.svc, "GET", "/manage/keepalive")[0], 200)

    def test_viewer_alive_but_not_reading_is_bounded_and_counted(self):
        """A viewer that answers for itself (a pong every second) but takes
        none of the stream, beside one that keeps up, on the heavy stream:
        the relay drops the old data it cannot deliver (or cuts it), its
        memory stays far below what the stalled viewer was owed, the other
        viewer gets the whole stream, and the metrics show the loss."""
        path = "/" + HEAVY
        port = self.svc.flv_port
        reader = wsclient.Reader(port, path + ".flv")
        self.addCleanup(reader.close)
        stalled = wsclient.Lingerer(port, path + ".flv")
        self.addCleanup(stalled.close)

        def rss():
            with open(f"/proc/{self.svc.proc.pid}/status") as f:
                return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) * 1024
        # By then the stalled viewer's queue is full (10240 packets, some
        # 8 s of this stream): from there on, what it was owed would pile
        # up in the relay had nothing been dropped.
        time.sleep(15)
        rss0, got0 = rss(), reader.bytes
        received0 = self.stats_of(path)["received_bytes"]
        time.sleep(30)
        rss1, got1 = rss(), reader.bytes
        entry = self.stats_of(path)
        received = entry["received_bytes"] - received0
        self.assertGreater(received, 30 << 20, "the heavy stream runs")
        if not SANITIZED:
            # (AddressSanitizer holds freed memory back for a while: its
            # resident size says nothing of the relay's queues.)
            self.assertLess(rss1 - rss0, received // 4, f"RSS {rss0} -> {rss1}, {received} bytes received")
        self.assertIsNone(reader.error)
        self.assertGreater(got1 - got0, 0.8 * received, "the viewer that reads gets the whole stream")
        mine = [v for v in entry["viewers"] if v["remote"] == f"127.0.0.1:{stalled.local_port}"]
        if mine:
            self.assertEqual(mine[0]["protocol"], "ws_flv")
            self.assertGreater(mine[0]["dropped_packets"], 0, mine[0])
            self.assertLess(mine[0]["sent_bytes"], received // 4, mine[0])
        else:
            self.assertGreaterEqual(self.metric(f'camrelay_stream_viewers_cut_total{{path="{path}"}}') or 0, 1)
        self.assertGreater(self.metric(f'camrelay_stream_dropped_packets_total{{path="{path}"}}') or 0, 0)
        print(f"\nRSS {rss0 >> 20} -> {rss1 >> 20} MB while {received >> 20} MB came in; "
              f"the stalled viewer: {mine[0] if mine else 'cut'}")

    def screenshot(self, page, name):
        path = os.path.join(artifact_dir(), name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(page.call("Page.captureScreenshot", format="png")["data"]))
        print(f"screenshot: {path}")

    def test_watch_page_grids_alone_and_back_names_states_and_layout(self):
        page = self.browser.open("about:blank")
        page.call("Emulation.setDeviceMetricsOverride", width=1280, height=800, deviceScaleFactor=1, mobile=False)
        base = f"http://127.0.0.1:{self.svc.api_port}/"
        names = ["rtsp_" + c for c in IDS + ODD_IDS] + [HEAVY] + [f"rtsp_none{i}" for i in range(5)]

        def load(streams):
            page.call("Page.navigate", url=base + "?streams=" + ",".join(urllib.parse.quote(n, safe="")
                                                                        for n in streams))
            self.assertTrue(media.wait_until(lambda: page.evaluate(
                "document.readyState === 'complete' && !!document.querySelector('#grid .tile')"), timeout=10))

        def geometry():
            return json.loads(page.evaluate(GEOMETRY))

        def columns(g):
            return len({round(t["l"]) for t in g["tiles"]})

        def inside(g, vertical=True):
            """Every tile, and the header, lies inside the viewport; nothing
            overflows sideways."""
            self.assertLessEqual(g["sw"], g["vw"], g)
            self.assertLessEqual(g["header"]["r"], g["vw"] + 0.5, g)
            for t in g["tiles"]:
                self.assertGreaterEqual(t["l"], -0.5, g)
                self.assertLessEqual(t["r"], g["vw"] + 0.5, g)
                if vertical:
                    self.assertGreaterEqual(t["t"], -0.5, g)
                    self.assertLessEqual(t["b"], g["vh"] + 0.5, g)

        # The smallest grid of 1, 4, 9 or 16 that holds the streams asked
        # for, in their order, at most 16; at 1280x800 it fills the window.
        for asked, grid in [(1, 1), (2, 4), (4, 4), (5, 9), (9, 9), (10, 16), (16, 16), (17, 16)]:
            with self.subTest(streams=asked):
                load(names[:asked])
                self.assertTrue(media.wait_until(lambda: len(self.tiles(page)) == grid, timeout=10),
                                len(self.tiles(page)))
                shown = [t["stream"] for t in self.tiles(page)]
                self.assertEqual(shown, names[:min(asked, 16)] + [""] * (grid - min(asked, 16)))
                g = geometry()
                self.assertEqual(columns(g), int(grid ** 0.5), g)
                inside(g)
                self.assertEqual((g["vw"], g["vh"]), (1280, 800), g)
                if asked == 9:
                    # The nine cameras, once they play.
                    self.assertTrue(media.wait_until(
                        lambda: all(t["state"] == "playing" for t in self.tiles(page)), timeout=30 * SLACK,
                        step=0.5), self.tiles(page))
                    self.screenshot(page, "watch_grid_9_1280x800.png")
                if asked == 16:
                    self.screenshot(page, "watch_grid_16_1280x800.png")

        # Names, pictures and states of a camera, the two with escaped
        # ids, and the pushed stream.
        four = names[:1] + names[9:12]
        load(four)
        self.assertTrue(media.wait_until(lambda: [t["state"] for t in self.tiles(page)] == ["playing"] * 4,
                                         timeout=40 * SLACK, step=0.5), self.tiles(page))
        self.assertEqual([t["label"] for t in self.tiles(page)], ["cam1", "odd%41id", "a/b", HEAVY])
        self.assertEqual([(t["width"], t["height"]) for t in self.tiles(page)],
                         [(320, 240), (320, 240), (320, 240), (1280, 720)])
        kinds = dict(json.loads(page.evaluate(
            "JSON.stringify([...document.querySelectorAll('#list li')].map(li => "
            "[li.dataset.stream, li.querySelector('.kind').textContent]))")))
        self.assertEqual(kinds.get(HEAVY), "pushed", kinds)

        # A double-click on a tile shows its stream alone, full size; its
        # button leads back to the grid as it was; the button of another
        # tile and a double-click do the same.
        def dblclick(i):
            t = geometry()["tiles"][i]
            x, y = (t["l"] + t["r"]) / 2, (t["t"] + t["b"]) / 2
            for count in (1, 2):
                for kind in ("mousePressed", "mouseReleased"):
                    page.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=count)

        def button(i):
            page.evaluate(f"document.querySelectorAll('#grid .tile')[{i}].querySelector('.tools button').click()")

        def alone(name):
            def shows():
                t = self.tiles(page)
                return len(t) == 1 and t[0]["stream"] == name and t[0]["state"] == "playing"
            self.assertTrue(media.wait_until(shows, timeout=20 * SLACK, step=0.25), self.tiles(page))
            g = geometry()
            inside(g)
            self.assertGreater(g["tiles"][0]["r"] - g["tiles"][0]["l"], 0.6 * g["vw"], g)
            self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(page.evaluate("location.href")).query),
                             {"streams": [name]})

        def grid_again():
            self.assertTrue(media.wait_until(lambda: [t["stream"] for t in self.tiles(page)] == four, timeout=10),
                            self.tiles(page))
            self.assertEqual(columns(geometry()), 2)

        dblclick(1)
        alone(four[1])
        self.screenshot(page, "watch_alone_1280x800.png")
        button(0)
        grid_again()
        button(3)
        alone(four[3])
        dblclick(0)
        grid_again()

        # On a phone's screen: two columns that scroll down, nothing wider
        # than the screen.
        page.call("Emulation.setDeviceMetricsOverride", width=390, height=844, deviceScaleFactor=2, mobile=True)
        try:
            load(names[:9])
            self.assertTrue(media.wait_until(lambda: len(self.tiles(page)) == 9, timeout=10))
            time.sleep(2)
            g = geometry()
            self.assertEqual((g["vw"], g["vh"]), (390, 844), g)
            self.assertEqual(columns(g), 2, g)
            inside(g, vertical=False)
            self.assertGreater(min(t["r"] - t["l"] for t in g["tiles"]), 150, g)
            self.screenshot(page, "watch_grid_9_phone.png")
            load(names[:1])
            self.assertTrue(media.wait_until(lambda: self.tiles(page)[0]["state"] == "playing",
                                             timeout=20 * SLACK, step=0.5), self.tiles(page))
            g = geometry()
            inside(g)
            self.screenshot(page, "watch_alone_phone.png")
        finally:
            page.call("Emulation.setDeviceMetricsOverride", width=1280, height=800, deviceScaleFactor=1,
                      mobile=False)

        # A camera that freezes while its session stays up: the relay still
        # lists it online, the tile says it is reconnecting, and plays again
        # when the camera goes on.
        name = "rtsp_" + FLAKY
        load([name])
        self.assertTrue(media.wait_until(lambda: self.tiles(page)[0]["state"] == "playing", timeout=20 * SLACK,
                                         step=0.25), self.tiles(page))
        os.kill(self.flaky.proc.pid, signal.SIGSTOP)
        try:
            self.assertTrue(media.wait_until(lambda: self.tiles(page)[0]["state"] == "reconnecting", timeout=10,
                                             step=0.25), self.tiles(page))
            self.assertTrue(self.query(FLAKY)["online"])
            self.assertEqual(self.tiles(page)[0]["label"], FLAKY)
            self.screenshot(page, "watch_reconnecting.png")
        finally:
            os.kill(self.flaky.proc.pid, signal.SIGCONT)
        stuck = self.tiles(page)[0]["time"]
        self.assertTrue(media.wait_until(lambda: self.tiles(page)[0]["state"] == "playing" and
                                         self.tiles(page)[0]["time"] > stuck + 1, timeout=20 * SLACK, step=0.25),
                        self.tiles(page))

    def test_watch_page_without_its_player_says_so(self):
        """A relay built without mpegts.js (here: the page's request for it
        fails) tells the operator why nothing plays."""
        page = self.browser.open("about:blank")
        page.call("Network.enable")
        page.call("Network.setBlockedURLs", urls=["*/static/mpegts.js"])
        page.call("Page.navigate", url=f"http://127.0.0.1:{self.svc.api_port}/?streams=rtsp_cam1")

        def says():
            return page.evaluate("document.readyState === 'complete' && !document.getElementById('noplayer').hidden "
                                 "&& document.querySelector('#grid .tile .msg').textContent")
        self.assertTrue(media.wait_until(says, timeout=10, step=0.25))
        self.assertIn("mpegts.js", says())
        self.assertIn("mpegts.js", page.evaluate("document.getElementById('noplayer').textContent"))
        self.screenshot(page, "watch_without_player.png")

    def test_page_and_its_files_are_served_by_the_relay(self):
        base = f"http://127.0.0.1:{self.svc.api_port}"
        with urllib.request.urlopen(base + "/", timeout=5) as r:
            page = r.read().decode()
            self.assertEqual(r.headers["Content-Type"], "text/html; charset=utf-8")
            policy = r.headers["Content-Security-Policy"]
        self.assertIn(f'content="{self.svc.flv_port}"', page)
        self.assertIn("script-src 'self'", policy)
        # Nothing is loaded from another host.
        self.assertNotRegex(page, r'(src|href)="(https?:)?//')
        with urllib.request.urlopen(base + "/static/mpegts.js", timeout=5) as r:
            self.assertEqual(r.headers["Content-Type"], "text/javascript; charset=utf-8")
            with open(MPEGTS, "rb") as f:
                self.assertEqual(r.read(), f.read())


if __name__ == "__main__":
    unittest.main()
