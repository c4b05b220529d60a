"""Cameras that ask for Basic authentication, cameras reached through URLs
with a query, and the secrets such URLs carry: pulled like players pull
them, and kept out of every log line and transcript. The cameras are
GStreamer's RTSP server (camera.py) as shipped; a small scripted camera
stands in where no stock one fails the way needed."""
import base64
import os
import socket
import threading
import time
import unittest

import harness
import media
from test_camera_pull import CameraRelayFixture, api


class UDPOnlyCamera:
    """Refuses interleaving with 461, accepts the UDP SETUP, refuses PLAY
    with 500: every pull attempt fails after the relay bound a port pair.
    Counts the PLAYs it refused."""

    SDP = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 H264/90000\r\na=control:track1\r\n")

    def __init__(self):
        self.plays = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        c.settimeout(30)
        f = c.makefile("rb")
        try:
            while True:
                line = f.readline()
                if not line:
                    return
                method = line.split()[0].decode()
                head = {}
                while True:
                    h = f.readline()
                    if not h or h in (b"\r\n", b"\n"):
                        break
                    k, _, v = h.decode().partition(":")
                    head[k.strip().lower()] = v.strip()
                cseq = head.get("cseq", "0")
                status, extra, body = "200 OK", "", ""
                if method == "DESCRIBE":
                    body = self.SDP
                elif method == "SETUP" and "interleaved" in head.get("transport", ""):
                    status = "461 Unsupported Transport"
                elif method == "SETUP":
                    extra = f"Session: 77\r\nTransport: {head.get('transport', '')};server_port=40000-40001\r\n"
                elif method == "PLAY":
                    status = "500 Internal Server Error"
                    self.plays += 1
                c.sendall((f"RTSP/1.0 {status}\r\nCSeq: {cseq}\r\n{extra}"
                           f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
        except OSError:
            pass
        finally:
            c.close()

    def url(self):
        return f"rtsp://127.0.0.1:{self.port}/cam"

    def close(self):
        self.sock.close()


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def udp_sockets(pid):
    """Inodes of the UDP sockets the process holds."""
    inodes = set()
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    udp = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        udp.update(r.split()[9] for r in rows if len(r.split()) > 9)
    return inodes & udp


class CameraCredentialsTest(CameraRelayFixture, unittest.TestCase):
    def online(self, cid):
        return self.cb.wait_count(lambda r: r["online"] and r["id"] == cid, 1, timeout=20)

    def failure_lines(self, cid):
        return [l for l in self.svc.stderr().splitlines() if f'camera "{cid}": ' in l]

    def play_url(self, cid):
        return f"rtsp://127.0.0.1:{self.svc.rtsp_port}/rtsp_{cid}"

    def logs(self):
        return self.svc.stdout() + self.svc.stderr()

    def test_basic_camera_is_answered_and_a_wrong_password_stays_offline(self):
        cam = self.camera(user="admin", password="Ba5ic-pw", auth="basic")
        self.add("basic", cam.url("admin", "Ba5ic-pw"))
        self.add("basicbad", cam.url("admin", "wrong-Ba5ic"))
        self.assertTrue(self.online("basic"), self.logs()[-3000:])
        rc, frames, err = media.decode(self.play_url("basic"), seconds=2)
        self.assertEqual(rc, 0, err[-2000:])
        self.assertGreater(frames, 20)
        self.assertTrue(media.wait_until(lambda: self.failure_lines("basicbad"), timeout=15), self.logs()[-3000:])
        self.assertIn("401", self.failure_lines("basicbad")[0])
        time.sleep(5.5)  # retried once more, still refused
        self.assertFalse([r for r in self.cb.records() if r["id"] == "basicbad"], self.cb.bodies())

        logs = self.logs()
        self.assertIn("Authorization: Basic ***", logs)
        # Told once for the camera, however many pulls and retries.
        self.assertEqual(logs.count("asks for Basic authentication"), 1, logs[-3000:])
        for pw in ("Ba5ic-pw", "wrong-Ba5ic"):
            self.assertNotIn(pw, logs)
            self.assertNotIn(base64.b64encode(f"admin:{pw}".encode()).decode(), logs)

    def test_camera_behind_a_url_with_a_query_goes_online(self):
        cam = self.camera()
        # GStreamer answers with Content-Base rtsp://host/cam/ for these.
        self.add("query", cam.url() + "?c1")
        self.add("secretquery", cam.url() + "?user=admin&password=qsecret-online")
        for cid in ("query", "secretquery"):
            with self.subTest(camera=cid):
                self.assertTrue(self.online(cid), self.logs()[-3000:])
                rc, frames, err = media.decode(self.play_url(cid), seconds=1)
                self.assertEqual(rc, 0, err[-2000:])
                self.assertGreater(frames, 10)
        self.assertIn("password=***", self.svc.stdout())
        self.assertNotIn("qsecret-online", self.logs())

    def test_passwords_in_failing_urls_stay_out_of_logs(self):
        cam = self.camera()
        closed = harness.free_port()
        cases = {
            "closedq": f"rtsp://127.0.0.1:{closed}/cam?user=admin&password=qsecret1",
            "closedpath": f"rtsp://127.0.0.1:{closed}/user=admin&PassWord=qsecret2&channel=1&stream=0.sdp",
            "badport": "rtsp://u:qsecret3@127.0.0.1:port/cam?pwd=qsecret4",
            # Reached, refused: the transcripts carry the URL.
            "notfound": cam.url().replace("/cam", "/nothing") + "?user=admin&passwd=qsecret5",
        }
        for cid, url in cases.items():
            self.add(cid, url)
        self.assertTrue(media.wait_until(lambda: all(self.failure_lines(c) for c in cases), timeout=15),
                        self.svc.stderr()[-3000:])
        self.assertIn("DESCRIBE: 404", self.failure_lines("notfound")[0])
        self.assertIn("/nothing?user=admin&passwd=***", self.svc.stdout())
        self.assertIn('/cam?user=admin&password=***"', self.failure_lines("closedq")[0])
        # A player's credentials are not printed either.
        codes = media.rtsp_exchange("127.0.0.1", self.svc.rtsp_port, [
            f"OPTIONS rtsp://127.0.0.1:{self.svc.rtsp_port}/x?password=qsecret6 RTSP/1.0\r\nCSeq: 1\r\n"
            "Authorization: Basic cXNlY3JldDc=\r\n\r\n"])
        self.assertEqual(codes, [200])
        self.assertTrue(media.wait_until(lambda: "Authorization: Basic ***" in self.svc.stdout(), timeout=5))
        logs = self.logs()
        for n in range(1, 7):
            self.assertNotIn(f"qsecret{n}", logs)
        self.assertNotIn("cXNlY3JldDc", logs)

    def test_failed_udp_pulls_give_back_their_ports_and_descriptors(self):
        cam = UDPOnlyCamera()
        self.addCleanup(cam.close)
        pid = self.svc.proc.pid
        self.add("udponly", cam.url())

        def after_play(n):
            self.assertTrue(media.wait_until(lambda: cam.plays >= n, timeout=25), cam.plays)
            time.sleep(1.5)  # well before the next attempt
            return descriptors(pid), udp_sockets(pid)
        first, udp = after_play(1)
        self.assertEqual(udp, set())
        last, udp = after_play(3)
        self.assertEqual(udp, set())
        self.assertLessEqual(last, first)
        self.assertIsNone(self.svc.proc.poll())


if __name__ == "__main__":
    unittest.main()
