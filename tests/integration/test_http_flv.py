"""HTTP-FLV answers of the real binary, read by real players (ffprobe,
ffmpeg) and by a plain HTTP client that checks the bytes."""
import http.client
import json
import os
import re
import socket
import subprocess
import threading
import time
import unittest

import harness
import media
from flv import FLV_HEADER_VIDEO, FlvViewer, kind
from test_camera_pull import Camera, api


def player_counts(svc):
    """Every player count the RTSP side has logged, in order."""
    return [int(n) for n in re.findall(r"now player size\[(\d+)\]", svc.stdout())]


def probe_stream(url, timeout=30):
    cmd = [media.FFPROBE, "-hide_banner", "-loglevel", "error", "-show_entries",
           "stream=codec_type,codec_name,width,height", "-of", "json", url]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, json.loads(p.stdout or "{}").get("streams", []), p.stderr


def decode_pts(url, seconds=10, timeout=60):
    """ffmpeg decodes `seconds` of the stream; (rc, [pts of every frame], stderr)."""
    cmd = [media.FFMPEG, "-hide_banner", "-nostats", "-loglevel", "error", "-i", url, "-t", str(seconds),
           "-an", "-f", "framemd5", "-"]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    pts = []
    for line in p.stdout.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        pts.append(int(line.split(",")[2]))
    return p.returncode, pts, p.stderr


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1


class Reader(threading.Thread):
    """Reads tags of one viewer until the body ends or it is told to stop."""

    def __init__(self, viewer):
        super().__init__(daemon=True)
        self.viewer, self.kinds, self.times = viewer, [], []
        self.error, self.ended, self.stop_flag = None, False, False

    def run(self):
        try:
            while not self.stop_flag:
                t, ts, body = self.viewer.tag()
                if t == 9:
                    self.kinds.append(kind(body))
                    self.times.append(ts)
        except EOFError:
            self.ended = True  # the body ended where a tag would begin: a clean end
        except Exception as e:  # noqa: BLE001
            self.error = e


class HttpFlvTest(unittest.TestCase):
    def setUp(self):
        self.svc = harness.Camrelay(extra_args=["-PublicIP", "127.0.0.1"]).start()
        self.addCleanup(self.svc.stop)

    def logs(self):
        return (self.svc.stdout() + self.svc.stderr())[-4000:]

    def flv_url(self, sid):
        return f"http://127.0.0.1:{self.svc.flv_port}/{sid}.flv"

    def wait_published(self, sid, timeout=15):
        def up():
            try:
                v = FlvViewer(self.svc.flv_port, f"/{sid}.flv", timeout=2)
            except OSError:
                return False
            v.close()
            return v.status == 200
        self.assertTrue(media.wait_until(up, timeout=timeout, step=0.2), self.logs())

    def push(self, sid="rtsp_cam1", seconds=60, **kw):
        p = media.start_pusher(f"rtsp://127.0.0.1:{self.svc.rtsp_port}/{sid}", seconds=seconds, **kw)
        self.addCleanup(media.stop, p)
        self.wait_published(sid)
        return p

    def test_port_taken_ends_the_process(self):
        relay = harness.Camrelay(extra_args=["-PublicIP", "127.0.0.1"])
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(blocker.close)
        blocker.bind(("0.0.0.0", relay.flv_port))
        blocker.listen(1)
        self.addCleanup(relay.stop)
        relay.start(wait=False)
        self.assertEqual(relay.wait_exit(timeout=10), 2)
        self.assertIn("httpflv server start failed!!!", relay.stderr())
        self.assertIn("address already in use", relay.stderr())

    def test_error_answers(self):
        # One kept-alive connection asks everything in turn.
        conn = http.client.HTTPConnection("127.0.0.1", self.svc.flv_port, timeout=5)
        self.addCleanup(conn.close)
        cases = [
            ("/rtsp_nobody.flv", 404, b"Not Found\n"),
            ("/live/rtsp_nobody", 404, b"Not Found\n"),
            ("/", 400, b"invalid path\n"),
            ("nothing", 400, b"invalid path\n"),
        ]
        for path, status, body in cases:
            with self.subTest(path=path):
                conn.request("GET", path)
                r = conn.getresponse()
                self.assertEqual(r.status, status)
                self.assertEqual(r.getheader("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.read(), body)
        self.assertNotIn("handleLive exit", self.svc.stderr())

    def test_pushed_stream_plays(self):
        pusher = self.push(size="320x240")
        # A viewer that checks the bytes runs beside the players.
        v = FlvViewer(self.svc.flv_port, "/rtsp_cam1.flv")
        self.assertEqual(v.status, 200)
        self.assertEqual(v.headers.get("access-control-allow-origin"), "*")
        self.assertEqual(v.headers.get("transfer-encoding"), "chunked")
        self.assertEqual(v.header(), FLV_HEADER_VIDEO)
        t, ts, body = v.tag()
        self.assertEqual((t, kind(body)), (9, "seq"))
        self.assertEqual(body[5], 1)  # configurationVersion
        t, ts, body = v.tag()
        self.assertEqual((t, kind(body)), (9, "key"), "the first picture is a key frame")
        reader = Reader(v)
        reader.start()

        rc, streams, err = probe_stream(self.flv_url("rtsp_cam1"))
        self.assertEqual(rc, 0, err)
        self.assertEqual([(s["codec_type"], s["codec_name"], s["width"], s["height"]) for s in streams],
                         [("video", "h264", 320, 240)])

        # An HTTP/1.0 client gets the body without chunks, ended by the close.
        with socket.create_connection(("127.0.0.1", self.svc.flv_port), timeout=5) as s10:
            s10.sendall(b"GET /rtsp_cam1.flv HTTP/1.0\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got or len(got) < got.find(b"\r\n\r\n") + 4 + 13:
                more = s10.recv(4096)
                self.assertTrue(more, got)
                got += more
            head, body = got.split(b"\r\n\r\n", 1)
            self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
            self.assertNotIn(b"chunked", head.lower())
            self.assertEqual(body[:13], FLV_HEADER_VIDEO)

        rc, pts, err = decode_pts(self.flv_url("rtsp_cam1"), seconds=10)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.strip(), "", "decoding reported errors")
        self.assertGreaterEqual(len(pts), 200, "10 s at 25 fps")
        self.assertTrue(all(b > a for a, b in zip(pts, pts[1:])), "timestamps rise")

        # The first viewer went on on its own the whole time.
        self.assertIsNone(reader.error)
        self.assertGreater(len(reader.kinds), 200)
        self.assertTrue(all(b >= a for a, b in zip(reader.times, reader.times[1:])))

        # Every viewer that left has left the pusher; the reader is the last.
        self.assertTrue(media.wait_until(lambda: player_counts(self.svc)[-1:] == [1], timeout=5),
                        player_counts(self.svc))
        reader.stop_flag = True
        reader.join(5)
        v.close()
        self.assertTrue(media.wait_until(lambda: player_counts(self.svc)[-1:] == [0], timeout=5),
                        player_counts(self.svc))
        self.assertTrue(media.wait_until(lambda: self.svc.stderr().count("handleLive exit") >= 5, timeout=5))

        # Two viewers now, then the publisher stops: both bodies end cleanly.
        viewers = [FlvViewer(self.svc.flv_port, "/rtsp_cam1.flv") for _ in range(2)]
        readers = []
        for w in viewers:
            self.addCleanup(w.close)
            self.assertEqual(w.header(), FLV_HEADER_VIDEO)
            r = Reader(w)
            r.start()
            readers.append(r)
        self.assertTrue(media.wait_until(lambda: all(len(r.kinds) > 10 for r in readers), timeout=10))
        for r in readers:
            self.assertEqual(r.kinds[:2], ["seq", "key"])
            self.assertLess(r.times[0], 100, "each viewer's time starts at its own 0")
        media.stop(pusher)
        for r in readers:
            r.join(10)
            self.assertFalse(r.is_alive(), "the body did not end")
            self.assertTrue(r.ended)
            self.assertIsNone(r.error)

    def test_pictures_after_the_key_frame_share_writes(self):
        # Each write of the body is one HTTP chunk: the first carries the
        # key frame at once, later ones gather the pictures of a tick.
        self.push(size="320x240")
        with socket.create_connection(("127.0.0.1", self.svc.flv_port), timeout=5) as s:
            s.sendall(b"GET /rtsp_cam1.flv HTTP/1.1\r\nHost: x\r\n\r\n")
            f = s.makefile("rb")
            while f.readline() not in (b"\r\n", b""):
                pass
            chunks, deadline = [], time.monotonic() + 5
            while time.monotonic() < deadline:
                size = int(f.readline().strip(), 16)
                data = f.read(size + 2)[:-2]
                self.assertEqual(len(data), size)
                chunks.append(data)
        tags = []  # the video tags' kinds of each chunk
        for i, c in enumerate(chunks):
            at, kinds = (13 if i == 0 else 0), []
            while at < len(c):
                n = int.from_bytes(c[at + 1:at + 4], "big")
                if c[at] == 9:
                    kinds.append(kind(c[at + 11:at + 11 + n]))
                at += 11 + n + 4
            self.assertEqual(at, len(c), "a chunk holds whole tags")
            tags.append(kinds)
        first = next(i for i, k in enumerate(tags) if k)  # the FLV header may go alone
        self.assertEqual(tags[first][:2], ["seq", "key"])
        later = tags[first + 1:]
        # 25 pictures a second, a write per tick of 400 ms: about 10 each.
        self.assertGreaterEqual(len(later), 8, "a write at least every 600 ms")
        self.assertGreaterEqual(sum(map(len, later)) / len(later), 5, tags)

    def test_stalled_viewer_stays_bounded(self):
        # About 20 Mbit/s: noise that the encoder cannot shrink.
        self.push(size="320x240", seconds=120, extra=["-vf", "noise=alls=60:allf=t", "-qp", "12"])
        stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", self.svc.flv_port))
        self.addCleanup(stalled.close)
        stalled.sendall(b"GET /rtsp_cam1.flv HTTP/1.1\r\nHost: x\r\n\r\n")  # and never reads
        v = FlvViewer(self.svc.flv_port, "/rtsp_cam1.flv")
        self.addCleanup(v.close)
        self.assertEqual(v.header(), FLV_HEADER_VIDEO)
        reader = Reader(v)
        reader.start()
        time.sleep(3)
        rss0 = rss_mb(self.svc.proc.pid)
        peak = rss0
        for second in range(60):
            time.sleep(1)
            peak = max(peak, rss_mb(self.svc.proc.pid))
            if second == 39:
                frames_at_40 = len(reader.times)
        frames = len(reader.times) - frames_at_40
        # A minute of about 150 MB held back for the stalled viewer: what is
        # kept is its sink's 10240 packets and its stream's 1024 units.
        # AddressSanitizer's redzones and shadow memory make every queued packet cost about twice as much.
        limit = 200 if os.environ.get("CAMRELAY_SANITIZED") == "1" else 100
        self.assertLess(peak - rss0, limit, "RSS %.0f MB -> peak %.0f MB" % (rss0, peak))
        self.assertIsNone(reader.error)
        self.assertGreater(frames, 0.9 * 25 * 20, "the other viewer stays at 25 pictures a second")
        reader.stop_flag = True
        stalled.close()
        self.assertTrue(media.wait_until(lambda: player_counts(self.svc)[-1:] == [1], timeout=10),
                        player_counts(self.svc)[-5:])

    def test_camera_pulled_plays(self):
        cam = Camera(harness.free_port(), size="352x288")
        self.addCleanup(cam.stop)
        self.assertEqual(api(self.svc, "POST", "/manage/addipc",
                             {"list": [{"id": "cam1", "rtspurl": cam.url()}]})[0], 200)
        self.wait_published("rtsp_cam1", timeout=20)
        rc, streams, err = probe_stream(self.flv_url("rtsp_cam1"))
        self.assertEqual(rc, 0, err)
        self.assertEqual([(s["codec_name"], s["width"], s["height"]) for s in streams], [("h264", 352, 288)])
        rc, pts, err = decode_pts(self.flv_url("rtsp_cam1"), seconds=3)
        self.assertEqual((rc, err.strip()), (0, ""))
        self.assertGreaterEqual(len(pts), 50)


if __name__ == "__main__":
    unittest.main()
