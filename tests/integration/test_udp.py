"""RTP over UDP against the real executable: ffmpeg and GStreamer play over
UDP, ffmpeg publishes over UDP, a camera that serves UDP only is pulled and
republished, and UDP players that come and go, or vanish, leave nothing
behind."""
import json
import os
import re
import socket
import subprocess
import time
import unittest
import urllib.request

import harness
import media

HERE = os.path.dirname(os.path.abspath(__file__))


def free_udp_pair():
    """A port p with p and p + 1 both free for UDP on all addresses."""
    for _ in range(100):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.bind(("0.0.0.0", 0))
        p = a.getsockname()[1]
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            b.bind(("0.0.0.0", p + 1))
            return p
        except OSError:
            pass
        finally:
            a.close()
            b.close()
    raise RuntimeError("no free UDP port pair")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class UdpPlayer:
    """A minimal RTSP player over UDP: DESCRIBE, SETUP of the video track
    with two local UDP ports (or ports nobody listens on), PLAY."""

    def __init__(self, port, path, listen=True):
        self.url = f"rtsp://127.0.0.1:{port}{path}"
        self.ctl = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.f = self.ctl.makefile("rb")
        self.cseq = 0
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind(("127.0.0.1", 0))
        self.rtp.settimeout(5)
        self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtcp.bind(("127.0.0.1", 0))
        self.ports = (self.rtp.getsockname()[1], self.rtcp.getsockname()[1])
        if not listen:
            # Gone before the first packet: every datagram meets a closed port.
            self.rtp.close()
            self.rtcp.close()
            self.rtp = self.rtcp = None

    def request(self, method, url, headers=()):
        self.cseq += 1
        text = f"{method} {url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
        self.ctl.sendall((text + "\r\n").encode())
        status = self.f.readline()
        if not status:
            return None, {}, b""
        head = {}
        while True:
            line = self.f.readline()
            if not line or line in (b"\r\n", b"\n"):
                break
            k, _, v = line.decode().partition(":")
            head[k.strip().lower()] = v.strip()
        body = self.f.read(int(head.get("content-length", "0")))
        return int(status.split()[1]), head, body

    def play(self):
        code, _, sdp = self.request("DESCRIBE", self.url)
        if code != 200:
            return code
        control = re.search(rb"m=video.*?a=control:(\S+)", sdp, re.S).group(1).decode()
        setup_url = control if control.startswith("rtsp://") else f"{self.url}/{control}"
        code, head, _ = self.request("SETUP", setup_url,
                                     [("Transport", "RTP/AVP;unicast;client_port=%d-%d" % self.ports)])
        if code != 200:
            return code
        self.session = head.get("session", "").split(";")[0]
        code, _, _ = self.request("PLAY", self.url, [("Session", self.session)])
        return code

    def teardown(self):
        return self.request("TEARDOWN", self.url, [("Session", self.session)])[0]

    def close(self):
        self.f.close()  # holds the connection open otherwise
        for s in (self.rtp, self.rtcp, self.ctl):
            if s:
                s.close()


class UdpTest(unittest.TestCase):
    def setUp(self):
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            media.stop(p)
            if p.stderr:
                p.stderr.close()

    def relay(self, extra_args=()):
        svc = harness.Camrelay(extra_args).start()
        self.addCleanup(svc.stop)
        return svc

    def push(self, svc, path, **kw):
        p = media.start_pusher(f"rtsp://127.0.0.1:{svc.rtsp_port}{path}", **kw)
        self.procs.append(p)
        return p

    def wait_published(self, svc, path, timeout=15):
        ok = media.wait_until(lambda: media.rtsp_exchange(
            "127.0.0.1", svc.rtsp_port,
            [f"DESCRIBE rtsp://127.0.0.1:{svc.rtsp_port}{path} RTSP/1.0\r\nCSeq: 1\r\n\r\n"])[0] == 200,
            timeout=timeout, step=0.2)
        self.assertTrue(ok, f"{path} not published:\n{(svc.stdout() + svc.stderr())[-3000:]}")

    def test_players_over_udp(self):
        svc = self.relay()
        self.push(svc, "/live/test")
        self.wait_published(svc, "/live/test")
        url = f"rtsp://127.0.0.1:{svc.rtsp_port}/live/test"
        rc, rows, err = media.probe_packets(url, count=20, transport="udp")
        self.assertEqual(rc, 0, err)
        self.assertGreaterEqual(len(rows), 20, err)
        self.assertIn("K", rows[0][0], rows[:3])
        rc, frames, err = media.decode(url, seconds=3, transport="udp")
        self.assertEqual(rc, 0, err[-2000:])
        self.assertGreaterEqual(frames, 50, err[-2000:])
        rc, out = media.gst_play(url, buffers=30, protocols="udp")
        self.assertEqual(rc, 0, out[-2000:])
        self.assertIn("TRANSPORT:UDP", svc.stdout())

    def test_sender_over_udp_plays_over_both_transports_and_gives_its_ports_back(self):
        # Room for one port pair: a sender that kept its pair would leave
        # the next one without.
        low = free_udp_pair()
        svc = self.relay(["-UDPPortMin", str(low), "-UDPPortMax", str(low + 2)])
        url = f"rtsp://127.0.0.1:{svc.rtsp_port}/live/udp"
        for round_ in range(2):
            with self.subTest(round=round_):
                sender = self.push(svc, "/live/udp", transport="udp", seconds=30)
                self.wait_published(svc, "/live/udp")
                for transport in ("tcp", "udp"):
                    rc, frames, err = media.decode(url, seconds=2, transport=transport)
                    self.assertEqual(rc, 0, f"{transport}: {err[-2000:]}")
                    self.assertGreaterEqual(frames, 30, f"{transport}: {err[-2000:]}")
                self.assertIn(f"server_port={low}-{low + 1}", svc.stdout())
                media.stop(sender)
                self.assertTrue(media.wait_until(lambda: media.rtsp_exchange(
                    "127.0.0.1", svc.rtsp_port, [f"DESCRIBE {url} RTSP/1.0\r\nCSeq: 1\r\n\r\n"])[0] == 404))

    def test_udp_only_camera_is_pulled_and_republished(self):
        svc = self.relay(["-PublicIP", "127.0.0.1"])
        port = harness.free_port()
        cam = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "camera.py"), "--port", str(port),
                                "--mount", "/cam", "--udp-only"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (cam.kill(), cam.wait(), cam.stdout.close()))
        self.assertIn("READY", cam.stdout.readline())
        body = json.dumps({"list": [{"id": "u", "rtspurl": f"rtsp://127.0.0.1:{port}/cam"}]}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{svc.api_port}/manage/addipc", data=body, method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)
        url = f"rtsp://127.0.0.1:{svc.rtsp_port}/rtsp_u"
        self.assertTrue(media.wait_until(lambda: media.probe_packets(url, count=3)[0] == 0, timeout=25),
                        (svc.stdout() + svc.stderr())[-3000:])
        self.assertRegex(svc.stdout(), r"Transport: RTP/AVP/UDP;unicast;client_port=\d+-\d+")
        for transport in ("tcp", "udp"):
            rc, frames, err = media.decode(url, seconds=2, transport=transport)
            self.assertEqual(rc, 0, f"{transport}: {err[-2000:]}")
            self.assertGreater(frames, 20, f"{transport}: {err[-2000:]}")

    def test_udp_players_coming_and_going_leave_no_sockets(self):
        svc = self.relay()
        self.push(svc, "/live/many", seconds=120)
        self.wait_published(svc, "/live/many")
        # One player first, so that lazily made things exist before the count.
        first = UdpPlayer(svc.rtsp_port, "/live/many")
        self.assertEqual(first.play(), 200)
        first.rtp.recv(2048)
        first.teardown()
        first.close()
        time.sleep(0.5)
        before = fd_count(svc.proc.pid)
        for i in range(200):
            p = UdpPlayer(svc.rtsp_port, "/live/many")
            try:
                self.assertEqual(p.play(), 200, i)
                self.assertGreater(len(p.rtp.recv(2048)), 12, i)
                if i % 2 == 0:
                    self.assertEqual(p.teardown(), 200, i)  # the other half just hang up
            finally:
                p.close()
        self.assertTrue(media.wait_until(lambda: fd_count(svc.proc.pid) <= before, timeout=10),
                        (before, fd_count(svc.proc.pid)))
        # Every player's end is logged, the last ones shortly after their sockets close. A player that
        # hung up may be noticed after the next one joined, so only the last end must leave none.
        def ends():
            return re.findall(r"end, now player size\[(\d+)\]", svc.stdout())
        self.assertTrue(media.wait_until(lambda: len(ends()) == 201 and ends()[-1] == "0", timeout=10),
                        (len(ends()), ends()[-5:]))

    def test_vanished_udp_player_logs_no_line_per_packet_and_ends_with_its_connection(self):
        svc = self.relay()
        self.push(svc, "/live/gone", seconds=60)
        self.wait_published(svc, "/live/gone")
        p = UdpPlayer(svc.rtsp_port, "/live/gone", listen=False)
        try:
            self.assertEqual(p.play(), 200)
            lines_at_play = len(svc.stdout().splitlines())
            time.sleep(4)  # 100 frames, several hundred refused datagrams
            grown = svc.stdout().splitlines()[lines_at_play:]
            self.assertLess(len(grown), 20, "\n".join(grown[-40:]))
            self.assertIsNone(svc.proc.poll())
        finally:
            p.close()
        self.assertTrue(media.wait_until(lambda: "end, now player size[0]" in svc.stdout(), timeout=5),
                        svc.stdout()[-3000:])


if __name__ == "__main__":
    unittest.main()
