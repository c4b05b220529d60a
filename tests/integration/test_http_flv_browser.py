"""A web page plays HTTP-FLV in headless Chromium with mpegts.js, the way
web front-ends show a camera: the page is served from another origin, so
the answer's CORS header is needed too."""
import http.server
import json
import os
import shutil
import signal
import socketserver
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import media

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "web")
# The player the relay's watch page ships, from its npm package (scripts/setup.sh).
MPEGTS = os.path.join(HERE, "..", "..", "src", "app", "watch", "node_modules", "mpegts.js", "dist", "mpegts.js")
CHROMIUM = os.environ.get("CAMRELAY_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"


def chromium_command(profile, *extra):
    """Headless Chromium as the tests run it: a profile of its own, no
    network of its own (this machine has none to reach), sound muted and
    played without a gesture. Its sandbox needs a user other than root, so
    only root goes without it."""
    cmd = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-quic",
           "--autoplay-policy=no-user-gesture-required", "--mute-audio", f"--user-data-dir={profile}"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.append("--no-sandbox")
    return cmd + list(extra)


class PageServer:
    """Serves the test page and mpegts.js, and records the page's reports."""

    def __init__(self):
        self.reports = []
        outer = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=WEB, **kw)

            def translate_path(self, path):
                if path.split("?")[0] == "/mpegts.js":
                    return MPEGTS
                return super().translate_path(path)

            def do_POST(self):
                n = int(self.headers.get("Content-Length", 0))
                outer.reports.append((time.monotonic(), json.loads(self.rfile.read(n))))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *a):
                pass

        self.httpd = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def start_browser(test, url):
    """Headless Chromium showing `url`, with a profile of its own; both go
    when `test` ends."""
    profile = tempfile.mkdtemp(prefix="camrelay-chromium-")
    test.addCleanup(shutil.rmtree, profile, True)
    cmd = chromium_command(profile, "--remote-debugging-port=0", url)
    browser = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    test.addCleanup(media.stop, browser, sig=signal.SIGTERM)
    return browser


class BrowserTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(MPEGTS):
            self.fail("mpegts.js is not installed (scripts/setup.sh installs it)")
        self.svc = harness.Camrelay(extra_args=["-PublicIP", "127.0.0.1"]).start()
        self.addCleanup(self.svc.stop)

    def test_page_shows_live_video(self):
        pusher = media.start_pusher(f"rtsp://127.0.0.1:{self.svc.rtsp_port}/rtsp_cam1", seconds=60, size="320x240")
        self.addCleanup(media.stop, pusher)
        page = PageServer()
        self.addCleanup(page.close)
        src = f"http://127.0.0.1:{self.svc.flv_port}/rtsp_cam1.flv"

        def published():
            try:
                conn = harness.http.client.HTTPConnection("127.0.0.1", self.svc.flv_port, timeout=2)
                conn.request("GET", "/rtsp_cam1.flv")
                ok = conn.getresponse().status == 200
                conn.close()
                return ok
            except OSError:
                return False
        self.assertTrue(media.wait_until(published, timeout=15, step=0.2))

        start_browser(self, f"http://127.0.0.1:{page.port}/player.html?src={src}")

        # Playing: the picture has the stream's size and time moves.
        def playing():
            return any(r["width"] > 0 and r["time"] > 0 for _, r in page.reports)
        self.assertTrue(media.wait_until(playing, timeout=30, step=0.5), page.reports[-3:])
        start = next(i for i, (_, r) in enumerate(page.reports) if r["width"] > 0 and r["time"] > 0)
        time.sleep(10.5)
        window = page.reports[start:]
        first, last = window[0][1], window[-1][1]
        self.assertEqual((last["width"], last["height"]), (320, 240))
        self.assertEqual(last["errors"], [])
        self.assertGreater(last["time"] - first["time"], 8.0, "10 s of wall time show about 10 s of video")
        self.assertGreater(last["frames"] - first["frames"], 200, "25 fps for 10 s")
        times = [r["time"] for _, r in window]
        self.assertTrue(all(b > a for a, b in zip(times, times[1:])), times)


if __name__ == "__main__":
    unittest.main()
