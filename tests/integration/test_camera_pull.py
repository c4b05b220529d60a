"""Cameras registered through the API are pulled, republished, reported to
the callback URL and pulled again when they drop. The camera is GStreamer's
RTSP server (camera.py); the callback receiver is a small HTTP server here."""
import http.server
import json
import os
import socket
import socketserver
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

import harness
import media

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"


class CallbackReceiver:
    """Records every POST body (parsed JSON and raw text)."""

    def __init__(self):
        self.posts = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n).decode()
                with outer.lock:
                    outer.posts.append((body, self.headers.get("Connection")))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/status"

    def bodies(self):
        with self.lock:
            return [b for b, _ in self.posts]

    def records(self):
        return [json.loads(b) for b in self.bodies()]

    def wait_count(self, pred, n, timeout=20):
        return media.wait_until(lambda: len([r for r in self.records() if pred(r)]) >= n, timeout=timeout)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Camera:
    """The GStreamer test camera, on a fixed port so it can come back."""

    def __init__(self, port, mount="/cam", user=None, password=None, size="320x240"):
        self.port, self.mount, self.user, self.password, self.size = port, mount, user, password, size
        self.proc = None
        self.start()

    def start(self):
        cmd = [SYSTEM_PYTHON, os.path.join(HERE, "camera.py"), "--port", str(self.port), "--mount", self.mount]
        if self.user:
            cmd += ["--user", self.user, "--password", self.password]
        w, h = self.size.split("x")
        cmd += ["--width", w, "--height", h]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if "READY" not in line:
            raise RuntimeError("camera did not start")

    def url(self, user=None, password=None):
        auth = f"{user}:{password}@" if user else ""
        return f"rtsp://{auth}127.0.0.1:{self.port}{self.mount}"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()


class ScriptedCamera:
    """A camera that misbehaves: 'silent' negotiates and then sends nothing;
    'garbage' answers garbage. Counts the connections it gets."""

    def __init__(self, mode):
        self.mode = mode
        self.connections = 0
        self.plays = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        c.settimeout(30)
        f = c.makefile("rb")
        sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
               "a=rtpmap:96 H264/90000\r\na=control:track1\r\n")
        try:
            while True:
                line = f.readline()
                if not line:
                    return
                method = line.split()[0].decode()
                cseq = "0"
                while True:
                    h = f.readline()
                    if not h or h in (b"\r\n", b"\n"):
                        break
                    if h.lower().startswith(b"cseq:"):
                        cseq = h.split(b":", 1)[1].strip().decode()
                if self.mode == "garbage":
                    c.sendall(b"\x00\xffHELLO garbage\r\n\r\n" * 3)
                    c.close()
                    return
                body = sdp if method == "DESCRIBE" else ""
                extra = "Session: 1234\r\n" if method in ("SETUP", "PLAY") else ""
                if method == "PLAY":
                    self.plays += 1
                c.sendall((f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n{extra}"
                           f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
        except OSError:
            pass
        finally:
            c.close()

    def url(self):
        return f"rtsp://127.0.0.1:{self.port}/cam"

    def close(self):
        self.stopped = True
        self.sock.close()


def api(svc, method, path, obj=None):
    data = None if obj is None else json.dumps(obj).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{svc.api_port}{path}", data=data, method=method)
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read().decode()


class CameraPullTest(unittest.TestCase):
    def setUp(self):
        self.cb = CallbackReceiver()
        self.addCleanup(self.cb.close)
        self.svc = harness.Camrelay(extra_args=["-c", self.cb.url, "-PublicIP", "127.0.0.1"]).start()
        self.addCleanup(self.svc.stop)

    def camera(self, **kw):
        cam = Camera(harness.free_port(), **kw)
        self.addCleanup(cam.stop)
        return cam

    def add(self, cid, url):
        self.assertEqual(api(self.svc, "POST", "/manage/addipc", {"list": [{"id": cid, "rtspurl": url}]})[0], 200)

    def query(self, cid):
        return json.loads(api(self.svc, "GET", f"/manage/queryipc?id={cid}")[1])["list"]

    def expected_online(self, cid):
        s = self.svc
        return (f'{{"id":"{cid}","online":true,"publish_rtsp":"rtsp://127.0.0.1:{s.rtsp_port}/rtsp_{cid}",'
                f'"publish_flv":"http://127.0.0.1:{s.flv_port}/rtsp_{cid}.flv",'
                f'"publish_rtmp":"rtmp://127.0.0.1:{s.rtmp_port}/live/rtsp_{cid}","publish_hls":"","publish_ws":""}}')

    def play_url(self, cid):
        return f"rtsp://127.0.0.1:{self.svc.rtsp_port}/rtsp_{cid}"

    def test_online_drop_return_and_delete(self):
        cam = self.camera()
        self.add("cam1", cam.url())
        self.assertTrue(self.cb.wait_count(lambda r: r["online"], 1), (self.svc.stdout() + self.svc.stderr())[-3000:])
        self.assertEqual(self.cb.bodies()[0], self.expected_online("cam1"))
        self.assertEqual(self.cb.posts[0][1], "close")
        self.assertTrue(self.query("cam1")[0]["online"])
        rc, frames, err = media.decode(self.play_url("cam1"), seconds=2)
        self.assertEqual(rc, 0, err[-2000:])
        self.assertGreater(frames, 20)

        # The camera drops: one offline post with only the id set.
        cam.stop()
        offline = '{"id":"cam1","online":false,"publish_rtsp":"","publish_flv":"","publish_rtmp":"","publish_hls":"","publish_ws":""}'
        self.assertTrue(self.cb.wait_count(lambda r: not r["online"], 1, timeout=15))
        self.assertEqual(self.cb.bodies()[1], offline)
        # It comes back: online again within about 5 s of being reachable.
        cam.start()
        self.assertTrue(self.cb.wait_count(lambda r: r["online"], 2, timeout=15))
        rc, frames, err = media.decode(self.play_url("cam1"), seconds=1)
        self.assertEqual(rc, 0, err[-2000:])

        # Deleted: the stream stops, one more offline post, no new pull.
        self.assertEqual(api(self.svc, "POST", "/manage/delipc", {"list": ["cam1"]})[0], 200)
        self.assertTrue(self.cb.wait_count(lambda r: not r["online"], 2, timeout=15))
        codes = media.rtsp_exchange("127.0.0.1", self.svc.rtsp_port,
                                    [f"DESCRIBE {self.play_url('cam1')} RTSP/1.0\r\nCSeq: 1\r\n\r\n"])
        self.assertEqual(codes, [404])
        time.sleep(7)
        self.assertEqual(len(self.cb.records()), 4, self.cb.bodies())
        self.assertEqual(self.query("cam1"), [])

    def test_replace_url(self):
        a = self.camera(size="320x240")
        b = self.camera(size="160x120")
        self.add("cam2", a.url())
        self.assertTrue(self.cb.wait_count(lambda r: r["online"], 1))
        self.add("cam2", b.url())
        self.assertTrue(media.wait_until(lambda: self.query("cam2") and self.query("cam2")[0]["online"], timeout=20))

        def width():
            p = subprocess.run([media.FFPROBE, "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                                "-show_entries", "stream=width", "-of", "csv=p=0", self.play_url("cam2")],
                               capture_output=True, text=True, timeout=20)
            return p.stdout.strip()
        self.assertTrue(media.wait_until(lambda: width() == "160", timeout=20))

    def test_digest_camera_and_secrets_stay_out_of_logs(self):
        cam = self.camera(user="admin", password="Pa55-word")
        self.add("good", cam.url("admin", "Pa55-word"))
        self.add("bad", cam.url("admin", "wrong-secret"))
        self.assertTrue(self.cb.wait_count(lambda r: r["online"] and r["id"] == "good", 1, timeout=20))
        rc, frames, err = media.decode(self.play_url("good"), seconds=1)
        self.assertEqual(rc, 0, err[-2000:])
        time.sleep(6)  # the bad one has been retried at least once by now
        self.assertFalse(self.query("bad")[0]["online"])
        self.assertFalse(any(r["id"] == "bad" for r in self.cb.records()))
        logs = (self.svc.stdout() + self.svc.stderr())
        self.assertIn("Authorization", logs)  # the requests were logged...
        for secret in ("Pa55-word", "wrong-secret"):
            self.assertNotIn(secret, logs)      # ...without the passwords

    def test_silent_and_garbage_cameras_are_retried(self):
        silent = ScriptedCamera("silent")
        garbage = ScriptedCamera("garbage")
        self.addCleanup(silent.close)
        self.addCleanup(garbage.close)
        self.add("quiet", silent.url())
        self.add("noise", garbage.url())
        # The silent one is negotiated, dropped after 5 s without data, and pulled again.
        self.assertTrue(media.wait_until(lambda: silent.plays >= 2, timeout=25), silent.plays)
        self.assertTrue(media.wait_until(lambda: garbage.connections >= 2, timeout=15), garbage.connections)
        self.assertIsNone(self.svc.proc.poll())
        self.assertFalse(self.query("noise")[0]["online"])

    def test_senders_cannot_pose_as_cameras(self):
        cam = self.camera()
        self.add("cam1", cam.url())
        self.assertTrue(self.cb.wait_count(lambda r: r["online"], 1))
        before = len(self.cb.records())
        sender = media.start_pusher(f"rtsp://127.0.0.1:{self.svc.rtsp_port}/live_cam1", seconds=5)
        try:
            ok = media.wait_until(lambda: media.rtsp_exchange(
                "127.0.0.1", self.svc.rtsp_port,
                [f"DESCRIBE rtsp://127.0.0.1:{self.svc.rtsp_port}/live_cam1 RTSP/1.0\r\nCSeq: 1\r\n\r\n"])[0] == 200,
                timeout=15)
            self.assertTrue(ok)
        finally:
            media.stop(sender)
        sdp = "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n"
        codes = media.rtsp_exchange("127.0.0.1", self.svc.rtsp_port, [
            f"ANNOUNCE {self.play_url('cam1')} RTSP/1.0\r\nCSeq: 1\r\nContent-Length: {len(sdp)}\r\n\r\n{sdp}"])
        self.assertEqual(codes, [406])
        time.sleep(2)
        self.assertEqual(len(self.cb.records()), before, self.cb.bodies())
        self.assertTrue(self.query("cam1")[0]["online"])


class NoCallbackTest(unittest.TestCase):
    def test_restarts_without_callback(self):
        svc = harness.Camrelay(extra_args=["-PublicIP", "127.0.0.1"]).start()
        self.addCleanup(svc.stop)
        cam = Camera(harness.free_port())
        self.addCleanup(cam.stop)
        self.assertEqual(api(svc, "POST", "/manage/addipc",
                             {"list": [{"id": "c", "rtspurl": cam.url()}]})[0], 200)
        url = f"rtsp://127.0.0.1:{svc.rtsp_port}/rtsp_c"
        self.assertTrue(media.wait_until(lambda: media.probe_packets(url, count=3)[0] == 0, timeout=20))
        cam.stop()
        time.sleep(1)
        cam.start()
        self.assertTrue(media.wait_until(lambda: media.probe_packets(url, count=3)[0] == 0, timeout=25))


if __name__ == "__main__":
    unittest.main()
