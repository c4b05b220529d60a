"""WebSocket-FLV and the watch page, with the real things: headless Chromium
(Debian's package) playing through mpegts.js, stock GStreamer cameras pulled
by the relay, and a raw WebSocket client for what no browser sends.

One relay, one set of cameras and one browser serve every case: nine
cameras are registered, eight of them on one shared GStreamer camera and
the ninth on a camera of its own that is stopped and started again."""
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

import harness
import media
import wsclient
from test_camera_pull import Camera, CallbackReceiver, api
from test_http_flv_browser import CHROMIUM, PageServer, WEB

SANITIZED = os.environ.get("CAMRELAY_SANITIZED", "") in ("1", "ON", "TRUE", "true", "on")
SLACK = 2.0 if SANITIZED else 1.0
IDS = [f"cam{i}" for i in range(1, 10)]
FLAKY = "cam9"  # on its own camera, which the offline case stops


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
        cmd = [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--autoplay-policy=no-user-gesture-required", "--mute-audio",
               "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
               "--disable-backgrounding-occluded-windows", "--disable-background-media-suspend",
               "--window-size=1280,800", f"--user-data-dir={self.profile}", "--remote-debugging-port=0",
               "about:blank"]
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
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.profile, True)


TILES = """JSON.stringify([...document.querySelectorAll('#grid .tile')].map(t => {
  const v = t.querySelector('video');
  return {stream: t.dataset.stream || '', state: t.dataset.state || '', time: v.currentTime,
          width: v.videoWidth, height: v.videoHeight, info: t.querySelector('.bottom').textContent};
}))"""


class WsFlvTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(WEB, "node_modules", "mpegts.js", "dist", "mpegts.js")):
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
        entries = [{"id": cid, "rtspurl": (cls.flaky if cid == FLAKY else cls.shared).url()} for cid in IDS]
        assert api(cls.svc, "POST", "/manage/addipc", {"list": entries})[0] == 200
        # A viewer that never reads, from the start, so that its cut is due
        # by the time the hostile cases look at it.
        if not cls.cb.wait_count(lambda r: r["online"], len(IDS), timeout=30 * SLACK):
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
        return json.loads(api(cls.svc, "GET", f"/manage/queryipc?id={cid}")[1])["list"][0]

    def tiles(self):
        return json.loads(self.wall.evaluate(TILES))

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
        # The page lists every camera with its state.
        listed = json.loads(self.wall.evaluate(
            "JSON.stringify([...document.querySelectorAll('#list li')].map(li => "
            "[li.dataset.stream, li.querySelector('.dot').classList.contains('online')]))"))
        self.assertEqual(sorted(listed), sorted([n, True] for n in names))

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
        self.assertTrue(media.wait_until(moving, timeout=10 * SLACK + 2, step=0.25), tile())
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
        closes = [
            ("text message", lambda c: c.send_frame(wsclient.TEXT, b"hello"), 1008),
            ("binary message", lambda c: c.send_frame(wsclient.BINARY, b"\x00" * 100), 1008),
            ("1 MB frame", lambda c: c.send_frame(wsclient.BINARY, b"\x00" * 65536, length=1 << 20), 1009),
        ]
        for what, send, code in closes:
            with self.subTest(message=what):
                c = wsclient.WsClient(port, "/rtsp_cam1.flv")
                self.addCleanup(c.close)
                self.assertTrue(c.upgraded)
                try:
                    send(c)
                except OSError:
                    pass  # the relay may have closed before the whole frame went
                self.assertEqual(wsclient.close_code(c.wait_for(wsclient.CLOSE)), code)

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

        # The relay goes on: a new viewer gets its stream, the API answers.
        c = wsclient.WsClient(port, "/rtsp_cam2.flv")
        self.addCleanup(c.close)
        self.assertTrue(c.upgraded)
        op, data = c.recv_message()
        self.assertEqual((op, data[:3]), (wsclient.BINARY, b"FLV"))
        self.assertIsNone(self.svc.proc.poll())
        self.assertEqual(api(self.svc, "GET", "/manage/keepalive")[0], 200)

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
            with open(os.path.join(WEB, "node_modules", "mpegts.js", "dist", "mpegts.js"), "rb") as f:
                self.assertEqual(r.read(), f.read())


if __name__ == "__main__":
    unittest.main()
