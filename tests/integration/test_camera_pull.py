"""Cameras registered through the API are pulled, republished, reported to
the callback URL and pulled again when they drop. The camera is GStreamer's
RTSP server (camera.py); the callback receiver is a small HTTP server here."""
import asyncio
import http.server
import json
import os
import pwd
import resource
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import harness
import media

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"


class CallbackReceiver:
    """Records every POST body (parsed JSON and raw text) with its arrival
    time; `hold` keeps each answer back that many seconds."""

    def __init__(self, hold=0.0):
        self.posts = []
        self.arrivals = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n).decode()
                with outer.lock:
                    outer.posts.append((body, self.headers.get("Connection")))
                    outer.arrivals.append(time.monotonic())
                if hold:
                    time.sleep(hold)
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

    def timeline(self, cid):
        """[(arrival time, online)] of one camera's posts, in arrival order."""
        with self.lock:
            rows = list(zip(self.arrivals, [b for b, _ in self.posts]))
        return [(t, json.loads(b)["online"]) for t, b in rows if json.loads(b)["id"] == cid]

    def wait_count(self, pred, n, timeout=20):
        return media.wait_until(lambda: len([r for r in self.records() if pred(r)]) >= n, timeout=timeout)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Camera:
    """The GStreamer test camera, on a fixed port so it can come back."""

    def __init__(self, port, mount="/cam", user=None, password=None, size="320x240", auth="digest"):
        self.port, self.mount, self.user, self.password, self.size = port, mount, user, password, size
        self.auth = auth
        self.proc = None
        self.start()

    def start(self):
        cmd = [SYSTEM_PYTHON, os.path.join(HERE, "camera.py"), "--port", str(self.port), "--mount", self.mount]
        if self.user:
            cmd += ["--user", self.user, "--password", self.password, "--auth", self.auth]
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
    'garbage' answers garbage; 'mute' accepts and never answers. `delay`
    holds every answer back. Counts the connections it gets."""

    def __init__(self, mode, delay=0.0):
        self.mode = mode
        self.delay = delay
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
                if self.mode == "mute":
                    continue
                time.sleep(self.delay)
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


class CameraRelayFixture:
    """A relay with a status receiver, and stock cameras made for one test."""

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


class CameraPullTest(CameraRelayFixture, unittest.TestCase):
    def query(self, cid):
        return json.loads(api(self.svc, "GET", f"/manage/queryipc?id={urllib.parse.quote(cid, safe='')}")[1])["list"]

    def describe_codes(self, path):
        return media.rtsp_exchange("127.0.0.1", self.svc.rtsp_port, [
            f"DESCRIBE rtsp://127.0.0.1:{self.svc.rtsp_port}{path} RTSP/1.0\r\nCSeq: 1\r\n\r\n"])

    def expected_online(self, cid):
        s = self.svc
        return (f'{{"id":"{cid}","online":true,"publish_rtsp":"rtsp://127.0.0.1:{s.rtsp_port}/rtsp_{cid}",'
                f'"publish_flv":"http://127.0.0.1:{s.flv_port}/rtsp_{cid}.flv",'
                f'"publish_rtmp":"rtmp://127.0.0.1:{s.rtmp_port}/live/rtsp_{cid}","publish_hls":"",'
                f'"publish_ws":"ws://127.0.0.1:{s.flv_port}/rtsp_{cid}.flv"}}')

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

        # The camera drops: one offline post with only the id set, and the
        # record reads the same from the moment the stream ends.
        cam.stop()
        offline = '{"id":"cam1","online":false,"publish_rtsp":"","publish_flv":"","publish_rtmp":"","publish_hls":"","publish_ws":""}'
        compact = lambda rec: json.dumps(rec, separators=(",", ":"))  # noqa: E731
        self.assertTrue(media.wait_until(lambda: compact(self.query("cam1")[0]) == offline, timeout=3),
                        self.query("cam1"))
        self.assertTrue(self.cb.wait_count(lambda r: not r["online"], 1, timeout=15))
        self.assertEqual(self.cb.bodies()[1], offline)
        time.sleep(2)  # retried while the camera is away: still offline
        self.assertEqual(compact(self.query("cam1")[0]), offline)
        # It comes back: online again within about 5 s of being reachable.
        cam.start()
        self.assertTrue(self.cb.wait_count(lambda r: r["online"], 2, timeout=15))
        self.assertEqual(compact(self.query("cam1")[0]), self.expected_online("cam1"))
        rc, frames, err = media.decode(self.play_url("cam1"), seconds=1)
        self.assertEqual(rc, 0, err[-2000:])

        # Deleted: the stream stops, one more offline post, no new pull.
        self.assertEqual(api(self.svc, "POST", "/manage/delipc", {"list": ["cam1"]})[0], 200)
        self.assertTrue(self.cb.wait_count(lambda r: not r["online"], 2, timeout=15))
        self.assertEqual(self.describe_codes("/rtsp_cam1"), [404])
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
        self.assertIn("Authorization: Digest ***", logs)  # the requests were logged...
        for secret in ("Pa55-word", "wrong-secret", 'response="', "username="):
            self.assertNotIn(secret, logs)      # ...without the passwords or anything to crack them with
        auth_lines = {l.strip() for l in logs.splitlines() if l.lower().startswith("authorization")}
        self.assertEqual(auth_lines, {"Authorization: Digest ***"})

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

    def test_duplicate_id_in_one_request_ends_as_the_last_entry(self):
        cam = self.camera()
        self.assertEqual(api(self.svc, "POST", "/manage/addipc", {"list": [
            {"id": "dup", "rtspurl": cam.url()}, {"id": "dup", "rtspurl": "rtsp://127.0.0.1:1/bad"}]})[0], 200)
        # A camera registered afterwards goes online; the first entry, had it
        # been pulled, would have by then too.
        self.add("witness", cam.url())
        self.assertTrue(self.cb.wait_count(lambda r: r["online"] and r["id"] == "witness", 1))
        time.sleep(1)
        rec = self.query("dup")[0]
        self.assertEqual((rec["online"], rec["publish_rtsp"]), (False, ""))
        self.assertEqual(self.describe_codes("/rtsp_dup"), [404])
        self.assertFalse([r for r in self.cb.records() if r["id"] == "dup" and r["online"]], self.cb.bodies())

    def test_camera_replaced_during_its_negotiation_stays_offline(self):
        slow = ScriptedCamera("silent", delay=0.7)
        self.addCleanup(slow.close)
        self.add("slow", slow.url())
        self.assertTrue(media.wait_until(lambda: slow.connections >= 1, timeout=5))
        self.add("slow", "rtsp://127.0.0.1:1/bad")
        # The replaced camera's pull finishes its negotiation afterwards.
        self.assertTrue(media.wait_until(lambda: slow.plays >= 1, timeout=10))
        time.sleep(1.5)
        rec = self.query("slow")[0]
        self.assertEqual((rec["online"], rec["publish_rtsp"]), (False, ""))
        self.assertEqual(self.describe_codes("/rtsp_slow"), [404])
        self.assertFalse([r for r in self.cb.records() if r["id"] == "slow" and r["online"]], self.cb.bodies())

    def test_ids_with_reserved_characters_play_from_their_reported_urls(self):
        cam = self.camera()
        s = self.svc
        ids = {"sp ace": "sp%20ace", "q?x#h%41\u00fc": "q%3Fx%23h%2541%C3%BC", "cam_1.a-b~": "cam_1.a-b~"}
        for cid in ids:
            self.add(cid, cam.url())
        for cid, enc in ids.items():
            with self.subTest(id=cid):
                self.assertTrue(self.cb.wait_count(lambda r, cid=cid: r["online"] and r["id"] == cid, 1))
                rec = self.query(cid)[0]
                self.assertEqual(rec["publish_rtsp"], f"rtsp://127.0.0.1:{s.rtsp_port}/rtsp_{enc}")
                self.assertEqual(rec["publish_flv"], f"http://127.0.0.1:{s.flv_port}/rtsp_{enc}.flv")
                self.assertEqual(rec["publish_rtmp"], f"rtmp://127.0.0.1:{s.rtmp_port}/live/rtsp_{enc}")
                self.assertEqual(rec["publish_ws"], f"ws://127.0.0.1:{s.flv_port}/rtsp_{enc}.flv")
                rc, rows, err = media.probe_packets(rec["publish_rtsp"], count=5)
                self.assertEqual(rc, 0, err[-2000:])
                self.assertGreaterEqual(len(rows), 5)
                for url in (rec["publish_flv"], rec["publish_rtmp"]):
                    p = subprocess.run([media.FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "packet=size", "-read_intervals", "%+#5", "-of", "csv=p=0", url],
                                       capture_output=True, text=True, timeout=20)
                    self.assertEqual(p.returncode, 0, f"{url}: {p.stderr[-2000:]}")
                    self.assertGreaterEqual(len(p.stdout.split()), 5, f"{url}: {p.stdout}")

    def test_failing_cameras_are_logged_with_their_reason_at_most_once_a_minute(self):
        plain = self.camera()
        locked = self.camera(user="admin", password="Pa55-word")
        mute = ScriptedCamera("mute")
        self.addCleanup(mute.close)
        closed = harness.free_port()
        cases = {
            "wrongpath": (plain.url().replace("/cam", "/nothing"), plain.url().replace("/cam", "/nothing"),
                          "DESCRIBE: 404 Not Found"),
            "badlogin": (locked.url("admin", "wrong-secret"), locked.url(), "401 Unauthorized"),
            "refused": (f"rtsp://127.0.0.1:{closed}/x", f"rtsp://127.0.0.1:{closed}/x",
                        f"dial tcp 127.0.0.1:{closed}: connection refused"),
            "mute": (mute.url(), mute.url(), "i/o timeout"),
        }
        for cid, (url, _, _) in cases.items():
            self.add(cid, url)
        started = time.monotonic()

        def lines(cid):
            return [l for l in self.svc.stderr().splitlines() if f'camera "{cid}": ' in l]
        self.assertTrue(media.wait_until(lambda: all(lines(c) for c in cases), timeout=10), self.svc.stderr()[-3000:])
        time.sleep(max(0.0, started + 12 - time.monotonic()))  # each has failed again since
        for cid, (_, shown, reason) in cases.items():
            with self.subTest(camera=cid):
                got = lines(cid)
                self.assertEqual(len(got), 1, got)
                self.assertRegex(got[0], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
                self.assertIn(f'camera "{cid}": pull from "{shown}" failed: ', got[0])
                self.assertIn(reason, got[0])
        self.assertNotIn("wrong-secret", self.svc.stderr() + self.svc.stdout())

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


class VlcCamera:
    """VLC's RTSP output (`cvlc --sout '#rtp{sdp=rtsp://...}'`) serving a
    looped H.264 clip, as cameras and encoders built on it do. VLC refuses to
    run as root, so as root it runs as an unprivileged user made for it."""

    USER = "camrelay-vlc"

    def __init__(self, port):
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="camrelay-vlc-")
        clip = os.path.join(self.dir, "clip.ts")
        subprocess.run([media.FFMPEG, "-hide_banner", "-loglevel", "error", "-y",
                        "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4",
                        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                        "-pix_fmt", "yuv420p", "-f", "mpegts", clip],
                       check=True, timeout=120, stdin=subprocess.DEVNULL)
        cmd = [shutil.which("cvlc") or "/usr/bin/cvlc", "-q", clip, "--loop",
               "--sout", f"#rtp{{sdp=rtsp://127.0.0.1:{port}/cam}}"]
        if os.geteuid() == 0:
            uid, gid = self.unprivileged_user()
            for path in (self.dir, clip):
                os.chown(path, uid, gid)
            cmd = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"] + cmd
        self.log_path = os.path.join(self.dir, "vlc.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         env=dict(os.environ, HOME=self.dir))
        # VLC takes a few seconds before it answers on its port.
        if not media.wait_until(self.answers, timeout=30, step=0.2):
            self.stop()
            raise RuntimeError("VLC did not serve rtsp://127.0.0.1:%d/cam" % port)

    @classmethod
    def unprivileged_user(cls):
        try:
            pw = pwd.getpwnam(cls.USER)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", cls.USER],
                           check=True, timeout=30)
            pw = pwd.getpwnam(cls.USER)
        return pw.pw_uid, pw.pw_gid

    def answers(self):
        if self.proc.poll() is not None:
            return False
        try:
            return media.rtsp_exchange("127.0.0.1", self.port, [
                f"DESCRIBE {self.url()} RTSP/1.0\r\nCSeq: 1\r\n\r\n"], timeout=2) == [200]
        except (OSError, ValueError, IndexError):
            return False

    def url(self):
        return f"rtsp://127.0.0.1:{self.port}/cam"

    def stop(self):
        media.stop(self.proc, sig=signal.SIGTERM)
        shutil.rmtree(self.dir, ignore_errors=True)


class VlcCameraTest(unittest.TestCase):
    def setUp(self):
        self.cb = CallbackReceiver()
        self.addCleanup(self.cb.close)
        self.svc = harness.Camrelay(extra_args=["-c", self.cb.url, "-PublicIP", "127.0.0.1"]).start()
        self.addCleanup(self.svc.stop)
        self.cam = VlcCamera(harness.free_port())
        self.addCleanup(self.cam.stop)
        self.assertEqual(api(self.svc, "POST", "/manage/addipc",
                             {"list": [{"id": "vlc", "rtspurl": self.cam.url()}]})[0], 200)

    def test_refused_require_header_does_not_stop_the_negotiation(self):
        def described():
            out = self.svc.stdout()
            refused = out.find("RTSP/1.0 551 Option not supported")
            return refused >= 0 and "Content-Type: application/sdp" in out[refused:]
        self.assertTrue(media.wait_until(described, timeout=15), self.svc.stdout()[-3000:])
        self.assertIn(f"DESCRIBE {self.cam.url()} RTSP/1.0", self.svc.stdout())

    # VLC's RTSP output sends RTP over UDP only: it answers 461 to an
    # interleaved SETUP, and the pull then asks for UDP.
    def test_camera_served_by_vlc_is_pulled_and_republished(self):
        self.assertTrue(self.cb.wait_count(lambda r: r["online"] and r["id"] == "vlc", 1, timeout=30),
                        self.svc.stderr()[-3000:])
        rec = json.loads(api(self.svc, "GET", "/manage/queryipc?id=vlc")[1])["list"][0]
        self.assertTrue(rec["online"])
        rc, frames, err = media.decode(rec["publish_rtsp"], seconds=2)
        self.assertEqual(rc, 0, err[-2000:])
        self.assertGreater(frames, 10)


class CallbackOrderTest(unittest.TestCase):
    """A callback server that holds every answer longer than a post may take."""

    def test_posts_of_a_camera_go_one_at_a_time_in_order_and_never_hold_up_its_status(self):
        cb = CallbackReceiver(hold=4.0)
        self.addCleanup(cb.close)
        svc = harness.Camrelay(extra_args=["-c", cb.url, "-PublicIP", "127.0.0.1"]).start()
        self.addCleanup(svc.stop)
        a, b = Camera(harness.free_port()), Camera(harness.free_port())
        self.addCleanup(a.stop)
        self.addCleanup(b.stop)

        def query(cid):
            return json.loads(api(svc, "GET", f"/manage/queryipc?id={cid}")[1])["list"][0]
        for cid, cam in (("a", a), ("b", b)):
            self.assertEqual(api(svc, "POST", "/manage/addipc", {"list": [{"id": cid, "rtspurl": cam.url()}]})[0],
                             200)
        self.assertTrue(media.wait_until(lambda: cb.timeline("a"), timeout=20, step=0.02))
        a.stop()  # while its online post is still held
        # The status follows the stream at once, whatever the posts do.
        self.assertTrue(media.wait_until(lambda: not query("a")["online"], timeout=3))
        # Another camera's posts do not wait for this one's.
        self.assertTrue(media.wait_until(lambda: cb.timeline("b"), timeout=20))
        self.assertLess(abs(cb.timeline("a")[0][0] - cb.timeline("b")[0][0]), 2.5)

        a.start()
        self.assertTrue(media.wait_until(lambda: len(cb.timeline("a")) >= 3, timeout=30), cb.bodies())
        time.sleep(1)
        timeline = cb.timeline("a")
        self.assertEqual([online for _, online in timeline], [True, False, True])
        # Each post went out only after the one before it had had its 3 s.
        for (t1, _), (t2, _) in zip(timeline, timeline[1:]):
            self.assertGreater(t2 - t1, 2.5)
        self.assertTrue(query("a")["online"])


class ManyCamerasTest(unittest.TestCase):
    """One request registers thousands of cameras; every one is tried."""

    def test_every_camera_of_a_large_request_is_tried(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
        listener = RequestLineListener()
        self.addCleanup(listener.close)
        svc = harness.Camrelay(extra_args=["-PublicIP", "127.0.0.1"]).start()
        self.addCleanup(svc.stop)
        n = 2000
        cams = [{"id": f"c{i}", "rtspurl": f"rtsp://127.0.0.1:{listener.port}/c{i}"} for i in range(n)]
        self.assertEqual(api(svc, "POST", "/manage/addipc", {"list": cams})[0], 200)
        self.assertEqual(json.loads(api(svc, "GET", "/manage/keepalive")[1])["ipc_num"], n)
        want = {f"/c{i}" for i in range(n)}
        self.assertTrue(media.wait_until(lambda: listener.paths() >= want, timeout=10),
                        f"{len(want - listener.paths())} cameras never tried")


class RequestLineListener:
    """Accepts any number of connections, records the path of each first
    request line, and hangs up."""

    def __init__(self):
        self._paths = set()
        self._lock = threading.Lock()
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        async def handle(reader, writer):
            try:
                line = await asyncio.wait_for(reader.readline(), 10)
                parts = line.split()
                if len(parts) >= 2:
                    with self._lock:
                        self._paths.add(urllib.parse.urlsplit(parts[1].decode()).path)
            except (OSError, asyncio.TimeoutError, ValueError):
                pass
            finally:
                writer.close()

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(
                asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096))
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        ready.wait(10)

    def paths(self):
        with self._lock:
            return set(self._paths)

    def close(self):
        def stop():
            self.server.close()
            self.loop.stop()
        self.loop.call_soon_threadsafe(stop)
        self.thread.join(5)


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
