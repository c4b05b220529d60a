"""RTSP server with real senders and players: ffmpeg pushes, ffmpeg/ffprobe
and GStreamer play, all against the real executable on loopback."""
import os
import time
import unittest

import harness
import media


class RtspServerTest(unittest.TestCase):
    def setUp(self):
        self.svc = harness.Camrelay().start()
        self.addCleanup(self.svc.stop)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            media.stop(p)
            if p.stderr:
                p.stderr.close()

    def url(self, path):
        return f"rtsp://127.0.0.1:{self.svc.rtsp_port}{path}"

    def push(self, path, **kw):
        p = media.start_pusher(self.url(path), **kw)
        self.procs.append(p)
        return p

    def wait_published(self, path, timeout=15):
        ok = media.wait_until(
            lambda: media.rtsp_exchange("127.0.0.1", self.svc.rtsp_port,
                                        [f"DESCRIBE {self.url(path)} RTSP/1.0\r\nCSeq: 1\r\n\r\n"])[0] == 200,
            timeout=timeout, step=0.2)
        self.assertTrue(ok, f"{path} was not published; log:\n{(self.svc.stdout() + self.svc.stderr())[-3000:]}")

    def test_push_then_players_start_on_key_frame(self):
        self.push("/live/test")
        self.wait_published("/live/test")
        # Join at several points inside the GOP: the first packet is always a key frame.
        for _ in range(3):
            rc, rows, err = media.probe_packets(self.url("/live/test"), count=20)
            self.assertEqual(rc, 0, err)
            self.assertGreaterEqual(len(rows), 20, err)
            self.assertIn("K", rows[0][0], rows[:3])
            time.sleep(0.7)
        rc, frames, err = media.decode(self.url("/live/test"), seconds=3)
        self.assertEqual(rc, 0, err[-2000:])
        self.assertGreaterEqual(frames, 50, err[-2000:])
        rc, out = media.gst_play(self.url("/live/test"), buffers=30)
        self.assertEqual(rc, 0, out[-2000:])

    def test_two_players_and_sender_leaving(self):
        sender = self.push("/live/two", seconds=120)
        self.wait_published("/live/two")
        a = media.start_player(self.url("/live/two"), seconds=60)
        b = media.start_player(self.url("/live/two"), seconds=4)
        self.procs += [a, b]
        # b finishes its 4 s normally; a keeps playing.
        self.assertEqual(b.wait(timeout=30), 0, b.stderr.read().decode()[-2000:])
        time.sleep(1)
        self.assertIsNone(a.poll(), "the other player was disturbed")
        # The sender leaves: the remaining player is stopped and the path is gone.
        media.stop(sender)
        a.wait(timeout=20)
        codes = media.rtsp_exchange("127.0.0.1", self.svc.rtsp_port,
                                    [f"DESCRIBE {self.url('/live/two')} RTSP/1.0\r\nCSeq: 1\r\n\r\n"])
        self.assertEqual(codes, [404])

    def test_second_announce_is_refused(self):
        self.push("/live/dup")
        self.wait_published("/live/dup")
        sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n"
        req = (f"ANNOUNCE {self.url('/live/dup')} RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
               f"Content-Length: {len(sdp)}\r\n\r\n{sdp}")
        codes = media.rtsp_exchange("127.0.0.1", self.svc.rtsp_port,
                                    [req, "OPTIONS rtsp://x/ RTSP/1.0\r\nCSeq: 2\r\n\r\n"])
        self.assertEqual(codes, [406, None])  # answered, then closed
        # The first sender is untouched.
        rc, rows, err = media.probe_packets(self.url("/live/dup"), count=5)
        self.assertEqual(rc, 0, err)

    def test_protocol_answers(self):
        base = self.url("/nobody")
        codes = media.rtsp_exchange("127.0.0.1", self.svc.rtsp_port, [
            f"OPTIONS {base} RTSP/1.0\r\nCSeq: 1\r\n\r\n",
            f"GET_PARAMETER {base} RTSP/1.0\r\nCSeq: 2\r\n\r\n",
            f"DESCRIBE {base} RTSP/1.0\r\nCSeq: 3\r\n\r\n",
            f"OPTIONS {base} RTSP/1.0\r\nCSeq: 4\r\n\r\n",
        ])
        self.assertEqual(codes, [200, 200, 404, None])

    def test_garbage_does_not_hurt(self):
        import random
        import socket
        rnd = random.Random(7)
        for i in range(20):
            with socket.create_connection(("127.0.0.1", self.svc.rtsp_port), timeout=2) as s:
                blob = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 4000)))
                if i % 3 == 0:
                    blob = b"$\x00\xff\xff" + blob  # an interleaved frame longer than what follows
                try:
                    s.sendall(blob)
                except OSError:
                    pass
        codes = media.rtsp_exchange("127.0.0.1", self.svc.rtsp_port,
                                    [f"OPTIONS {self.url('/')} RTSP/1.0\r\nCSeq: 1\r\n\r\n"])
        self.assertEqual(codes, [200])
        self.assertIsNone(self.svc.proc.poll())


if __name__ == "__main__":
    unittest.main()
