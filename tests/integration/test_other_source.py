"""Paths that no RTSP sender publishes, served from a stream provider of
another protocol: the real service with a test provider installed
(camrelay_file_provider, which serves an H.264 file) against ffmpeg, and the
plain service, which has no provider."""
import os
import subprocess
import unittest

import harness
import media

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "h264_640x360.h264")
PICTURES = 30  # the fixture's pictures, as many as one loop of the provider


def frame_hashes(args, timeout=40):
    """MD5 of each decoded picture, in order, as ffmpeg's framemd5 muxer gives them."""
    cmd = [media.FFMPEG, "-hide_banner", "-nostats", "-loglevel", "error", *args,
           "-an", "-frames:v", str(PICTURES), "-f", "framemd5", "-"]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    hashes = [line.split(",")[-1].strip() for line in p.stdout.splitlines()
              if line and not line.startswith("#")]
    return p.returncode, hashes, p.stderr


class OtherSourceTest(unittest.TestCase):
    def start(self, provider):
        if provider:
            if not harness.FILE_PROVIDER_BIN or not os.path.exists(harness.FILE_PROVIDER_BIN):
                self.fail("CAMRELAY_FILE_PROVIDER_BIN does not name the built test provider")
            svc = harness.Camrelay(command=[harness.FILE_PROVIDER_BIN, FIXTURE])
        else:
            svc = harness.Camrelay()
        self.addCleanup(svc.stop)
        return svc.start()

    def url(self, svc, path):
        return f"rtsp://127.0.0.1:{svc.rtsp_port}{path}"

    def describe(self, svc, path):
        return media.rtsp_exchange("127.0.0.1", svc.rtsp_port,
                                   [f"DESCRIBE {self.url(svc, path)} RTSP/1.0\r\nCSeq: 1\r\n\r\n"])

    def assert_released(self, svc, stream_id):
        line = f"file provider: stream {stream_id} released"
        self.assertTrue(media.wait_until(lambda: line in svc.stderr(), timeout=10),
                        f"{stream_id} was not let go; logs:\n{(svc.stdout() + svc.stderr())[-3000:]}")

    def test_provider_stream_plays_picture_for_picture(self):
        svc = self.start(provider=True)
        rc, want, err = frame_hashes(["-i", FIXTURE])
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(want), PICTURES)
        for transport in ("tcp", "udp"):
            with self.subTest(transport=transport):
                url = self.url(svc, f"/live/file_{transport}")
                rc, got, err = frame_hashes(["-rtsp_transport", transport, "-i", url])
                self.assertEqual(rc, 0, err[-2000:])
                self.assertEqual(got, want, err[-2000:])

                rc, rows, err = media.probe_packets(url, count=PICTURES + 5, transport=transport)
                self.assertEqual(rc, 0, err)
                keys = [i for i, (flags, _) in enumerate(rows) if "K" in flags]
                self.assertEqual(keys, [0, 15, 30], rows)  # an IDR every 15 pictures, from the first
                self.assert_released(svc, f"file_{transport}")

    def test_source_ends_with_its_last_player(self):
        svc = self.start(provider=True)
        # ffmpeg plays a few pictures and leaves with TEARDOWN.
        rc, frames, err = media.decode(self.url(svc, "/file_decoded"), seconds=1)
        self.assertEqual(rc, 0, err[-2000:])
        self.assertGreater(frames, 10, err[-2000:])
        # Scripted players that drop the connection, after PLAY or right after DESCRIBE.
        path = "/file_played"
        codes = media.rtsp_exchange("127.0.0.1", svc.rtsp_port, [
            f"DESCRIBE {self.url(svc, path)} RTSP/1.0\r\nCSeq: 1\r\n\r\n",
            f"SETUP {self.url(svc, path)}/trackID=1 RTSP/1.0\r\nCSeq: 2\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
            f"PLAY {self.url(svc, path)} RTSP/1.0\r\nCSeq: 3\r\n\r\n",
        ])
        self.assertEqual(codes, [200, 200, 200])
        self.assertEqual(self.describe(svc, "/file_described"), [200])
        for stream_id in ("file_decoded", "file_played", "file_described"):
            with self.subTest(stream_id=stream_id):
                self.assert_released(svc, stream_id)

    def test_describe_without_a_stream(self):
        cases = [
            # (provider installed, path, log line, stream the provider lets go)
            (False, "/rtsp_nobody", "No ModlesInterface set", None),
            (True, "/nobody", "No stream found", None),
            (True, "/vcodec1_cam", "NewOther2RTSPSource failed, unsupported codec", "vcodec1_cam"),
        ]
        for provider, path, log, released in cases:
            with self.subTest(path=path, provider=provider):
                svc = self.start(provider)
                self.assertEqual(self.describe(svc, path), [404])
                self.assertTrue(media.wait_until(lambda: log in svc.stdout(), timeout=5), svc.stdout()[-2000:])
                if released:
                    self.assert_released(svc, released)
                svc.stop()


if __name__ == "__main__":
    unittest.main()
