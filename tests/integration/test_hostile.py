"""Hostile and careless clients against the real executable: connections
that idle or stop half-way through a request on every port, sessions that
hold a path or a player's ports without using them, a process out of
descriptors, RTP from strangers, cross-site calls of the API, a sender
squatting a camera's path, and a request made to flood the log."""
import os
import select
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import media

SANITIZED = os.environ.get("CAMRELAY_SANITIZED", "") in ("1", "ON", "TRUE", "true", "on")
# Slack added to every deadline: a sanitized build is slower everywhere.
SLACK = 10 if SANITIZED else 5

SDP = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=hostile\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n")


def rtp(seq, payload, ssrc=1):
    return struct.pack("!BBHII", 0x80, 0x80 | 96, seq & 0xffff, seq * 3600, ssrc) + payload


class Rtsp:
    """A scripted RTSP client on one connection."""

    def __init__(self, port, timeout=5):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""
        self.cseq = 0

    def request(self, method, url, headers=(), body=""):
        """(status, headers dict with lower-case names)."""
        self.cseq += 1
        text = f"{method} {url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n"
        for h in headers:
            text += h + "\r\n"
        if body:
            text += f"Content-Length: {len(body)}\r\n"
        self.s.sendall((text + "\r\n").encode() + (body.encode() if isinstance(body, str) else body))
        while b"\r\n\r\n" not in self.buf:
            data = self.s.recv(65536)
            if not data:
                raise AssertionError(f"closed while waiting for the answer to {method}")
            self.buf += data
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode(errors="replace").split("\r\n")
        hdrs = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        length = int(hdrs.get("content-length", "0"))
        while len(self.buf) < length:
            self.buf += self.s.recv(65536)
        self.buf = self.buf[length:]
        return int(lines[0].split()[1]), hdrs

    def frames(self, seconds):
        """The interleaved frames (channel, payload) received for `seconds`."""
        out, end = [], time.monotonic() + seconds
        while True:
            while len(self.buf) >= 4 and self.buf[0:1] == b"$":
                n = struct.unpack("!H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    break
                out.append((self.buf[1], self.buf[4:4 + n]))
                self.buf = self.buf[4 + n:]
            left = end - time.monotonic()
            if left <= 0:
                return out
            self.s.settimeout(left)
            try:
                data = self.s.recv(65536)
            except socket.timeout:
                return out
            if not data:
                return out
            self.buf += data

    def close(self):
        self.s.close()


def open_conn(port, send=b""):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    if send:
        s.sendall(send)
    return s


def closed_now(s):
    """True once the peer has closed s (what it sent before is skipped)."""
    try:
        while True:
            r, _, _ = select.select([s], [], [], 0)
            if not r:
                return False
            data = s.recv(65536)
            if not data:
                return True
    except (ConnectionResetError, OSError):
        return True


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Progress:
    """An ffmpeg player that reports the frames it decoded (-progress)."""

    def __init__(self, url, seconds, transport="tcp"):
        fd, self.path = tempfile.mkstemp(prefix="camrelay-progress-")
        os.close(fd)
        args = ["-rtsp_transport", transport] if url.startswith("rtsp:") else []
        self.proc = subprocess.Popen(
            [media.FFMPEG, "-hide_banner", "-nostats", "-loglevel", "error", *args, "-i", url,
             "-t", str(seconds), "-an", "-f", "null", "-progress", self.path, "-"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def frames(self):
        try:
            with open(self.path) as f:
                vals = [line.split("=", 1)[1] for line in f if line.startswith("frame=")]
            return int(vals[-1]) if vals else 0
        except (OSError, ValueError):
            return 0

    def stop(self):
        media.stop(self.proc)
        os.unlink(self.path)


class DeadlineTest(harness.CamrelayTestCase):
    """Every port closes what does not complete a request, and the RTSP
    server what holds a path or a player's ports without using them; one
    run, since the deadlines run out side by side."""

    def test_idle_and_half_requests_closed_on_every_port(self):
        relay = self.start_relay()
        rtsp_url = f"rtsp://127.0.0.1:{relay.rtsp_port}"
        pusher = media.start_pusher(f"{rtsp_url}/keep", seconds=120)
        self.addCleanup(media.stop, pusher)
        self.assertTrue(media.wait_until(lambda: media.rtsp_exchange(
            "127.0.0.1", relay.rtsp_port, [f"DESCRIBE {rtsp_url}/keep RTSP/1.0\r\nCSeq: 1\r\n\r\n"]) == [200],
            timeout=20))

        # name: (socket, closed no earlier than, closed no later than)
        watched = {}

        def watch(name, s, low, high):
            watched[name] = (s, low, high)
            self.addCleanup(s.close)

        flv, api, rtmp, rtsp = relay.flv_port, relay.api_port, relay.rtmp_port, relay.rtsp_port
        start = time.monotonic()
        watch("flv: nothing sent", open_conn(flv), 8, 10 + SLACK)
        watch("flv: request line only", open_conn(flv, b"GET /live/keep.flv HTTP/1.1\r\n"), 8, 10 + SLACK)
        watch("flv: head without its end", open_conn(flv, b"GET /keep.flv HTTP/1.1\r\nHost: x\r\n"), 8, 10 + SLACK)
        kept = open_conn(flv, b"GET /nothing/here/no.flv HTTP/1.1\r\nHost: x\r\n\r\n")
        watch("flv: idle after an answered request", kept, 55, 60 + SLACK)
        watch("api: nothing sent", open_conn(api), 8, 10 + SLACK)
        watch("api: request line only", open_conn(api, b"GET /manage/keepalive HTTP/1.1\r\n"), 8, 10 + SLACK)
        watch("rtmp: nothing sent", open_conn(rtmp), 3, 5 + SLACK)
        watch("rtmp: half a handshake", open_conn(rtmp, b"\x03" + b"\x00" * 100), 3, 5 + SLACK)
        watch("rtsp: nothing sent", open_conn(rtsp), 25, 30 + SLACK)
        watch("rtsp: request line only", open_conn(rtsp, f"OPTIONS {rtsp_url}/x RTSP/1.0\r\n".encode()),
              25, 30 + SLACK)

        # A sender that announces, sets up UDP and records, then sends nothing.
        silent = Rtsp(rtsp)
        self.assertEqual(silent.request("ANNOUNCE", f"{rtsp_url}/live/silent",
                                        ["Content-Type: application/sdp"], SDP)[0], 200)
        status, hdrs = silent.request("SETUP", f"{rtsp_url}/live/silent/streamid=0",
                                      ["Transport: RTP/AVP;unicast;client_port=40000-40001"])
        self.assertEqual(status, 200)
        self.assertIn("server_port=", hdrs["transport"])
        self.assertEqual(silent.request("RECORD", f"{rtsp_url}/live/silent")[0], 200)
        watch("rtsp: publisher without media", silent.s, 25, 30 + 5 + SLACK)

        # A UDP player that plays, then never sends a keepalive (its client
        # went without a TEARDOWN).
        gone = Rtsp(rtsp)
        self.assertEqual(gone.request("DESCRIBE", f"{rtsp_url}/keep")[0], 200)
        udp_sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp_sink.bind(("127.0.0.1", 0))
        self.addCleanup(udp_sink.close)
        p = udp_sink.getsockname()[1]
        self.assertEqual(gone.request("SETUP", f"{rtsp_url}/keep/streamid=0",
                                      [f"Transport: RTP/AVP;unicast;client_port={p}-{p + 1}"])[0], 200)
        self.assertEqual(gone.request("PLAY", f"{rtsp_url}/keep")[0], 200)
        watch("rtsp: udp player without keepalives", gone.s, 55, 60 + SLACK)

        # Viewers being served have no deadline: an HTTP-FLV viewer plays
        # on past the request deadline, a UDP player that keeps alive past
        # the player's.
        viewer = Progress(f"http://127.0.0.1:{flv}/keep.flv", 90)
        self.addCleanup(viewer.stop)
        alive = Rtsp(rtsp)
        self.addCleanup(alive.close)
        self.assertEqual(alive.request("DESCRIBE", f"{rtsp_url}/keep")[0], 200)
        udp_alive = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp_alive.bind(("127.0.0.1", 0))
        udp_alive.setblocking(False)
        self.addCleanup(udp_alive.close)
        q = udp_alive.getsockname()[1]
        self.assertEqual(alive.request("SETUP", f"{rtsp_url}/keep/streamid=0",
                                       [f"Transport: RTP/AVP;unicast;client_port={q}-{q + 1}"])[0], 200)
        self.assertEqual(alive.request("PLAY", f"{rtsp_url}/keep")[0], 200)
        last_keepalive = time.monotonic()

        closed_at = {}
        end = start + max(high for _, _, high in watched.values()) + 1
        while time.monotonic() < end and len(closed_at) < len(watched):
            for name, (s, _, _) in watched.items():
                if name not in closed_at and closed_now(s):
                    closed_at[name] = time.monotonic() - start
            if time.monotonic() - last_keepalive > 20:
                self.assertEqual(alive.request("GET_PARAMETER", f"{rtsp_url}/keep")[0], 200)
                last_keepalive = time.monotonic()
            try:
                while udp_alive.recv(65536):
                    pass
            except BlockingIOError:
                pass
            time.sleep(0.25)
        elapsed = time.monotonic() - start

        for name, (_, low, high) in watched.items():
            with self.subTest(name):
                self.assertIn(name, closed_at, f"still open after {elapsed:.0f} s")
                self.assertGreaterEqual(closed_at[name], low, f"closed already after {closed_at[name]:.1f} s")
                self.assertLessEqual(closed_at[name], high)

        # The silent sender's path (and ports) are free again; the served
        # viewers are still there.
        self.assertEqual(media.rtsp_exchange("127.0.0.1", rtsp, [
            f"ANNOUNCE {rtsp_url}/live/silent RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
            f"Content-Length: {len(SDP)}\r\n\r\n{SDP}"]), [200])
        self.assertIsNone(viewer.proc.poll(), "the HTTP-FLV viewer ended")
        before = viewer.frames()
        self.assertTrue(media.wait_until(lambda: viewer.frames() > before, timeout=10),
                        "the HTTP-FLV viewer stopped receiving pictures")
        self.assertEqual(alive.request("GET_PARAMETER", f"{rtsp_url}/keep")[0], 200)
        self.assertIn("no media for 30 s", relay.stdout())


class DescriptorExhaustionTest(harness.CamrelayTestCase):
    """With the descriptor limit lowered, hundreds of connections to each
    port in turn: the relay does not spin, a player keeps playing, and once
    they are gone every output serves new players."""

    # A sanitized relay cannot run out of descriptors: the sanitizers' own
    # checks need them (UBSan's type check opens a pipe to probe memory and
    # ends the process when it cannot).
    @unittest.skipIf(SANITIZED, "the sanitizer runtime needs free descriptors of its own")
    def test_out_of_descriptors_on_every_port(self):
        relay = harness.Camrelay(command=["prlimit", "--nofile=256:256", harness.CAMRELAY_BIN])
        self.addCleanup(relay.stop)
        relay.start()
        pid = relay.proc.pid
        rtsp_url = f"rtsp://127.0.0.1:{relay.rtsp_port}/ex"
        pusher = media.start_pusher(rtsp_url, seconds=120)
        self.addCleanup(media.stop, pusher)
        self.assertTrue(media.wait_until(lambda: media.rtsp_exchange(
            "127.0.0.1", relay.rtsp_port, [f"DESCRIBE {rtsp_url} RTSP/1.0\r\nCSeq: 1\r\n\r\n"]) == [200],
            timeout=20))
        player = Progress(rtsp_url, 120)
        self.addCleanup(player.stop)
        self.assertTrue(media.wait_until(lambda: player.frames() > 0, timeout=20), "the player did not start")

        ports = (("rtsp", relay.rtsp_port), ("http-flv", relay.flv_port), ("rtmp", relay.rtmp_port),
                 ("api", relay.api_port))
        for name, port in ports:
            with self.subTest(name):
                conns = []
                try:
                    for _ in range(400):
                        conns.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                    time.sleep(1)  # the relay takes what it can, then runs out
                    frames, cpu, t = player.frames(), cpu_seconds(pid), time.monotonic()
                    time.sleep(3)
                    share = (cpu_seconds(pid) - cpu) / (time.monotonic() - t)
                    self.assertLess(share, 0.2, f"relay used {share:.0%} of a core while out of descriptors")
                    self.assertTrue(media.wait_until(lambda: player.frames() > frames, timeout=5),
                                    "the player stopped while the relay was out of descriptors")
                finally:
                    for c in conns:
                        c.close()
        self.assertIsNone(relay.proc.poll(), "the relay ended")

        # Descriptors are free again: a new player of every output plays.
        flv_url = f"http://127.0.0.1:{relay.flv_port}/ex.flv"
        rtmp_url = f"rtmp://127.0.0.1:{relay.rtmp_port}/live/ex"
        for name, url, transport in (("rtsp tcp", rtsp_url, "tcp"), ("rtsp udp", rtsp_url, "udp"),
                                     ("http-flv", flv_url, None), ("rtmp", rtmp_url, None)):
            with self.subTest(name):
                def plays():
                    p = Progress(url, 2, transport or "tcp")
                    try:
                        p.proc.wait(timeout=30)
                        return p.frames() > 0
                    except subprocess.TimeoutExpired:
                        return False
                    finally:
                        p.stop()
                self.assertTrue(media.wait_until(plays, timeout=20, step=1), f"a new {name} player did not play")
        self.assertEqual(relay.request("GET", "/manage/keepalive")[0], 200)
        out = (relay.stdout() + relay.stderr()).lower()
        self.assertIn("too many open files", out)
        # One line a minute per listener, not one per failed accept.
        self.assertLess(out.count("too many open files"), 10)


class ForeignRtpTest(harness.CamrelayTestCase):
    """A stream published over UDP takes RTP only from its publisher."""

    def test_rtp_from_other_senders_is_dropped(self):
        relay = self.start_relay()
        url = f"rtsp://127.0.0.1:{relay.rtsp_port}/live/udp"
        pub_rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        pub_rtp.bind(("127.0.0.1", 0))
        self.addCleanup(pub_rtp.close)
        cp = pub_rtp.getsockname()[1]
        sender = Rtsp(relay.rtsp_port)
        self.addCleanup(sender.close)
        self.assertEqual(sender.request("ANNOUNCE", url, ["Content-Type: application/sdp"], SDP)[0], 200)
        status, hdrs = sender.request("SETUP", url + "/streamid=0",
                                      [f"Transport: RTP/AVP;unicast;client_port={cp}-{cp + 1}"])
        self.assertEqual(status, 200)
        server_port = int(hdrs["transport"].split("server_port=")[1].split("-")[0])
        self.assertEqual(sender.request("RECORD", url)[0], 200)

        player = Rtsp(relay.rtsp_port)
        self.addCleanup(player.close)
        self.assertEqual(player.request("DESCRIBE", url)[0], 200)
        self.assertEqual(player.request("SETUP", url + "/streamid=0",
                                        ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])[0], 200)
        self.assertEqual(player.request("PLAY", url)[0], 200)

        # Strangers: another host (127.0.0.2 stands for one) before and after
        # the publisher's first packet, and another port of the publisher's
        # own host after it.
        other_host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other_host.bind(("127.0.0.2", 0))
        other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other_port.bind(("127.0.0.1", 0))
        for s in (other_host, other_port):
            self.addCleanup(s.close)
        dest = ("127.0.0.1", server_port)
        seq = 0

        def inject(sock, n):
            nonlocal seq
            for _ in range(n):
                seq += 1
                sock.sendto(rtp(seq, b"\x65INJECTED", ssrc=666), dest)

        inject(other_host, 50)
        time.sleep(0.2)
        for i in range(5):
            seq += 1
            pub_rtp.sendto(rtp(seq, b"\x65publisher"), dest)
        time.sleep(0.2)
        inject(other_host, 50)
        inject(other_port, 50)
        for i in range(5):
            seq += 1
            pub_rtp.sendto(rtp(seq, b"\x65publisher"), dest)
        frames = player.frames(2)
        payloads = [p for ch, p in frames if ch == 0]
        self.assertFalse([p for p in payloads if b"INJECTED" in p], "a stranger's packet reached the player")
        self.assertGreaterEqual(len([p for p in payloads if b"publisher" in p]), 5, "the publisher's packets were lost")
        self.assertIn("udp server drop pack from", relay.stdout())


class ApiCrossSiteTest(harness.CamrelayTestCase):
    """State-changing API calls that a web page could make cross-site are
    refused; the platform's own (curl, scripts) pass."""

    def test_content_type_and_origin(self):
        relay = self.start_relay()
        own = f"http://127.0.0.1:{relay.api_port}"
        body = '{"list":[{"id":"x1","rtspurl":"rtsp://127.0.0.1:9/x"}]}'
        cases = [
            # (Content-Type, Origin, status)
            ("application/json", None, 200),
            ("application/json; charset=utf-8", None, 200),
            (None, None, 200),
            ("application/x-www-form-urlencoded", None, 200),
            ("application/json", own, 200),
            ("text/plain", None, 415),
            ("text/plain;charset=UTF-8", None, 415),
            ("multipart/form-data; boundary=x", None, 415),
            ("application/x-www-form-urlencoded", own, 415),
            ("application/json", "http://evil.example", 403),
            ("text/plain", "http://evil.example", 403),
            ("application/x-www-form-urlencoded", "http://evil.example", 403),
            ("application/json", "null", 403),
            ("application/json", f"https://127.0.0.1:{relay.api_port}", 403),
        ]
        for ctype, origin, want in cases:
            with self.subTest(ctype=ctype, origin=origin):
                relay.request("POST", "/manage/delipc", '{"list":["*"]}', {"Content-Type": "application/json"})
                headers = {}
                if ctype:
                    headers["Content-Type"] = ctype
                if origin:
                    headers["Origin"] = origin
                status, hdrs, data = relay.request("POST", "/manage/addipc", body, headers)
                self.assertEqual((status, data), (want, b""))
                self.assertEqual(hdrs.get("content-type"), "application/json")
                _, _, n = relay.request("GET", "/manage/keepalive")
                self.assertEqual(n, b'{"ipc_num":1}' if want == 200 else b'{"ipc_num":0}')

        # A page's delipc ["*"] changes nothing.
        self.assertEqual(relay.request("POST", "/manage/addipc", body, {"Content-Type": "application/json"})[0], 200)
        for headers in ({"Content-Type": "text/plain"}, {"Content-Type": "application/json", "Origin": "http://e.x"}):
            self.assertIn(relay.request("POST", "/manage/delipc", '{"list":["*"]}', headers)[0], (403, 415))
        self.assertEqual(relay.request("GET", "/manage/keepalive")[2], b'{"ipc_num":1}')

        # The README's examples, and curl's plain -d, work as they are.
        base = f"http://127.0.0.1:{relay.api_port}/manage"
        for args in (["-X", "POST", f"{base}/addipc", "-H", "Content-Type: application/json", "-d",
                      '{"list":[{"id":"cam1","rtspurl":"rtsp://user:pass@127.0.0.1:9/Streaming/Channels/101"}]}'],
                     ["-X", "POST", f"{base}/addipc", "-d", '{"list":[{"id":"cam2","rtspurl":"rtsp://127.0.0.1:9/2"}]}'],
                     ["-X", "POST", f"{base}/delipc", "-H", "Content-Type: application/json", "-d", '{"list":["x1"]}']):
            p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", *args],
                               capture_output=True, text=True, timeout=10)
            self.assertEqual(p.stdout, "200", args)
        self.assertEqual(relay.request("GET", "/manage/keepalive")[2], b'{"ipc_num":2}')


class CameraPathTest(harness.CamrelayTestCase):
    """A registered camera's path belongs to its pull, even when a sender
    published it first."""

    def test_registering_a_camera_ends_a_sender_on_its_path(self):
        relay = harness.Camrelay(extra_args=["-PublicIP", "127.0.0.1"])
        self.addCleanup(relay.stop)
        relay.start()
        base = f"rtsp://127.0.0.1:{relay.rtsp_port}"
        # The camera (a stream of another size, pulled back from this relay)
        # and the squatter on the camera's path.
        camera = media.start_pusher(f"{base}/live/camera", seconds=120, size="160x96")
        self.addCleanup(media.stop, camera)
        squatter = media.start_pusher(f"{base}/rtsp_cam1", seconds=120, size="320x240")
        self.addCleanup(media.stop, squatter)
        for path in ("/live/camera", "/rtsp_cam1"):
            self.assertTrue(media.wait_until(lambda: media.rtsp_exchange(
                "127.0.0.1", relay.rtsp_port, [f"DESCRIBE {base}{path} RTSP/1.0\r\nCSeq: 1\r\n\r\n"]) == [200],
                timeout=20), path)

        self.assertEqual(relay.request("POST", "/manage/addipc",
                                       {"list": [{"id": "cam1", "rtspurl": f"{base}/live/camera"}]},
                                       {"Content-Type": "application/json"})[0], 200)
        self.assertTrue(media.wait_until(lambda: b'"online":true' in relay.request(
            "GET", "/manage/queryipc?id=cam1")[2], timeout=20), "the camera did not come online")
        self.assertTrue(media.wait_until(lambda: squatter.poll() is not None, timeout=10),
                        "the squatter still publishes")
        p = subprocess.run([media.FFPROBE, "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                            "-show_entries", "stream=width,height", "-of", "csv=p=0", f"{base}/rtsp_cam1"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.stdout.strip(), "160,96", p.stderr)


class LogFloodTest(harness.CamrelayTestCase):
    """A huge ANNOUNCE and answers built from it do not flood the log."""

    def test_huge_announce_is_logged_cut(self):
        relay = self.start_relay()
        url = f"rtsp://127.0.0.1:{relay.rtsp_port}/live/huge"
        body = SDP + "a=x-junk:" + "A" * (3 << 20) + "\r\n"
        sender = Rtsp(relay.rtsp_port, timeout=20)
        self.addCleanup(sender.close)
        self.assertEqual(sender.request("ANNOUNCE", url, ["Content-Type: application/sdp"], body)[0], 200)
        for _ in range(5):
            player = Rtsp(relay.rtsp_port, timeout=20)
            self.assertEqual(player.request("DESCRIBE", url)[0], 200)
            player.close()
        time.sleep(0.5)
        size = os.path.getsize(relay.stdout_path) + os.path.getsize(relay.stderr_path)
        self.assertLess(size, 256 << 10, f"{size} bytes of log for 6 requests")
        self.assertIn("more bytes not logged", relay.stdout())


if __name__ == "__main__":
    unittest.main()
