"""RTMP play with real clients against the real executable on loopback: an
ffmpeg sender publishes /rtsp_cam1 over RTSP, ffprobe, ffmpeg and GStreamer
play it as rtmp://.../live/rtsp_cam1; publishers and unknown names are
refused; players end when the sender does."""
import os
import subprocess
import time
import unittest

import harness
import media


class RtmpPlayTest(unittest.TestCase):
    def setUp(self):
        self.svc = harness.Camrelay().start()
        self.addCleanup(self.svc.stop)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            media.stop(p)

    def rtsp_url(self, path):
        return f"rtsp://127.0.0.1:{self.svc.rtsp_port}{path}"

    def rtmp_url(self, path):
        return f"rtmp://127.0.0.1:{self.svc.rtmp_port}{path}"

    def log(self):
        return self.svc.stderr()

    def publish_cam1(self, seconds=120):
        # Parameter sets in band before each key frame, as cameras send them.
        p = media.start_pusher(self.rtsp_url("/rtsp_cam1"), seconds=seconds, size="352x288",
                               extra=("-bsf:v", "dump_extra"))
        self.procs.append(p)
        ok = media.wait_until(
            lambda: media.rtsp_exchange("127.0.0.1", self.svc.rtsp_port,
                                        [f"DESCRIBE {self.rtsp_url('/rtsp_cam1')} RTSP/1.0\r\nCSeq: 1\r\n\r\n"])[0]
            == 200, timeout=15, step=0.2)
        self.assertTrue(ok, "not published:\n" + (self.svc.stdout() + self.log())[-3000:])
        return p

    def run_client(self, cmd, timeout=40):
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as e:
            self.fail(f"{cmd[0]} did not end: {e}")
        return p.returncode, p.stdout, p.stderr

    def test_players(self):
        self.publish_cam1()
        url = self.rtmp_url("/live/rtsp_cam1")
        # ffprobe: H.264 at the size the SPS gives.
        rc, out, err = self.run_client([media.FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=codec_name,width,height", "-of", "compact=p=0", url])
        self.assertEqual(rc, 0, err)
        self.assertIn("codec_name=h264|width=352|height=288", out)
        # ffmpeg decodes ten seconds without an error; errors end it at once.
        rc, _, err = self.run_client([media.FFMPEG, "-hide_banner", "-nostats", "-v", "error", "-xerror", "-i", url,
                                      "-t", "10", "-f", "null", "-"], timeout=60)
        self.assertEqual(rc, 0, err[-2000:])
        self.assertEqual(err.strip(), "")
        # GStreamer's librtmp-based client (another handshake) decodes frames.
        rc, out, err = self.run_client(
            [media.GST_LAUNCH, "-q", "rtmpsrc", f"location={url} live=1", "!", "flvdemux", "!", "h264parse", "!",
             "avdec_h264", "!", "identity", "eos-after=30", "!", "fakesink"])
        self.assertEqual(rc, 0, (out + err)[-2000:])
        clients = 3
        # Each player was logged in and out, with the stream's key.
        self.assertTrue(media.wait_until(lambda: self.log().count("closed: ") >= clients, timeout=10), self.log())
        log = self.log()
        self.assertEqual(log.count("new player: <key: live/rtsp_cam1, URL: " + url + ", UID: "), clients, log)
        self.assertGreaterEqual(log.count("player  <key: live/rtsp_cam1, URL: " + url), clients, log)
        self.assertNotIn("Not Found", log)

    def test_refusals(self):
        # A publisher gets its answer, then the connection closes.
        clip = os.path.join(self.svc.workdir, "clip.mp4")
        subprocess.run([media.FFMPEG, "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=25", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", "-y", clip], check=True, timeout=60)
        rc, _, err = self.run_client([media.FFMPEG, "-hide_banner", "-v", "error", "-re", "-i", clip, "-c", "copy",
                                      "-f", "flv", self.rtmp_url("/live/x")])
        self.assertNotEqual(rc, 0, err)
        self.assertTrue(media.wait_until(lambda: "Is Publisher, not support" in self.log(), timeout=5), self.log())
        self.assertIn("handle publish req done", self.log())
        # An unknown name: answered, then closed.
        rc, _, err = self.run_client([media.FFPROBE, "-v", "error", "-rw_timeout", "5000000",
                                      self.rtmp_url("/live/rtsp_nobody")])
        self.assertNotEqual(rc, 0, err)
        self.assertTrue(media.wait_until(lambda: "Not Found" in self.log(), timeout=5), self.log())
        self.assertNotIn("new player: ", self.log())
        # The service goes on serving.
        self.assertEqual(self.svc.request("GET", "/manage/keepalive")[0], 200)

    def test_player_ends_with_the_sender(self):
        sender = self.publish_cam1(seconds=120)
        player = subprocess.Popen([media.FFMPEG, "-hide_banner", "-nostats", "-v", "error", "-i",
                                   self.rtmp_url("/live/rtsp_cam1"), "-f", "null", "-"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(player)
        self.assertTrue(media.wait_until(lambda: "new player: " in self.log(), timeout=15), self.log())
        time.sleep(1)
        self.assertIsNone(player.poll())
        media.stop(sender)
        # The stream's end closes the player's connection.
        self.assertTrue(media.wait_until(lambda: player.poll() is not None, timeout=20), "player still running")
        self.assertTrue(media.wait_until(lambda: "closed: closed" in self.log(), timeout=5), self.log())


if __name__ == "__main__":
    unittest.main()
