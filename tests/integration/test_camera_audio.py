"""Cameras with audio: HTTP-FLV and RTMP viewers get it as AAC, passed
through from an AAC camera and transcoded from G.711 (A-law, µ-law) and
Opus. The cameras are GStreamer's RTSP server with stock encoders and
payloaders (camera.py), all pulled by one relay at once; the players are
ffprobe, ffmpeg and mpegts.js in headless Chromium."""
import concurrent.futures
import json
import os
import subprocess
import time
import unittest
import urllib.request

import flv
import harness
import media
from test_http_flv_browser import MPEGTS, PageServer, start_browser

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"
SANITIZED = os.environ.get("CAMRELAY_SANITIZED", "") in ("1", "ON", "TRUE", "true", "on")
SLOW = 3 if SANITIZED else 1

CARRIED = ("aac", "pcma", "pcmu", "opus")
# The camera that announces audio and sends none (its audio stops before
# the relay has played the stream).
MUTE = "mute"


def api(svc, method, path, obj=None):
    data = None if obj is None else json.dumps(obj).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{svc.api_port}{path}", data=data, method=method)
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read().decode()


def flv_published(port, path):
    try:
        v = flv.FlvViewer(port, path, timeout=2)
        ok = v.status == 200
        v.close()
        return ok
    except OSError:
        return False


class CameraAudioTest(unittest.TestCase):
    """One relay pulling one camera per audio codec, started once."""

    @classmethod
    def setUpClass(cls):
        if not harness.CAMRELAY_BIN or not os.path.exists(harness.CAMRELAY_BIN):
            raise AssertionError("CAMRELAY_BIN does not name the built camrelay")
        cls.svc = harness.Camrelay(extra_args=["-PublicIP", "127.0.0.1"]).start()
        cls.addClassCleanup(cls.svc.stop)
        cls.cams = {}
        kinds = {k: [k] for k in CARRIED}
        kinds["g726"] = ["g726"]
        kinds[MUTE] = ["pcma", "--audio-stops-after", "0.05"]
        cls.cams = cls.add_cameras(kinds, cls.addClassCleanup)

    @classmethod
    def add_cameras(cls, kinds, cleanup):
        """Starts a camera per entry of kinds (name: camera.py's audio
        arguments) and has the relay pull each as au<name>."""
        cams = {}
        ports = harness.free_ports(len(kinds))
        for (name, args), port in zip(kinds.items(), ports):
            cmd = [SYSTEM_PYTHON, os.path.join(HERE, "camera.py"), "--port", str(port), "--audio"] + args
            proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            cleanup(cls._stop_camera, proc)
            cams[name] = (proc, port)
        for name, (proc, port) in cams.items():
            if "READY" not in proc.stdout.readline():
                raise AssertionError(f"camera {name} did not start")
        listed = [{"id": f"au{name}", "rtspurl": f"rtsp://127.0.0.1:{port}/cam"} for name, (_, port) in cams.items()]
        status, _ = api(cls.svc, "POST", "/manage/addipc", {"list": listed})
        assert status == 200
        for name in cams:
            if not media.wait_until(lambda: flv_published(cls.svc.flv_port, f"/rtsp_au{name}.flv"),
                                    timeout=20 * SLOW, step=0.2):
                raise AssertionError(f"camera {name} is not republished")
        return cams

    @staticmethod
    def _stop_camera(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()

    def urls(self, name):
        return {"flv": f"http://127.0.0.1:{self.svc.flv_port}/rtsp_au{name}.flv",
                "ws": f"ws://127.0.0.1:{self.svc.flv_port}/rtsp_au{name}.flv",
                "rtmp": f"rtmp://127.0.0.1:{self.svc.rtmp_port}/live/rtsp_au{name}"}

    def test_players_get_aac_and_h264_in_step(self):
        jobs = [(name, out, url) for name in CARRIED for out, url in self.urls(name).items() if out != "ws"]

        def probe(url):
            # The format's tags show RTMP's onMetaData (ffprobe keeps its
            # audio fields to itself, hasAudio among the rest).
            cmd = [media.FFPROBE, "-v", "error", "-show_entries",
                   "stream=codec_type,codec_name,start_time:format_tags=hasAudio", "-of", "json", url]
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=40 * SLOW, stdin=subprocess.DEVNULL)
            return p.returncode, p.stdout, p.stderr

        def decode(url):
            cmd = [media.FFMPEG, "-v", "error", "-i", url, "-t", "8", "-f", "null", "-"]
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=60 * SLOW, stdin=subprocess.DEVNULL)
            return p.returncode, p.stderr

        silent = [(name, self.urls(name)["rtmp"]) for name in ("g726", MUTE)]
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            probes = list(pool.map(lambda j: probe(j[2]), jobs))
            decodes = list(pool.map(lambda j: decode(j[2]), jobs))
            silent_probes = list(pool.map(lambda j: probe(j[1]), silent))
        for (name, url), (rc, stdout, stderr) in zip(silent, silent_probes):
            with self.subTest(camera=name, output="rtmp"):
                self.assertEqual(rc, 0, stderr)
                got = json.loads(stdout)
                self.assertEqual([s["codec_type"] for s in got["streams"]], ["video"])
                self.assertEqual(got["format"]["tags"]["hasAudio"], "false")
        for (name, out, url), (rc, stdout, stderr), (drc, derr) in zip(jobs, probes, decodes):
            with self.subTest(camera=name, output=out):
                self.assertEqual(rc, 0, stderr)
                streams = {s["codec_type"]: s for s in json.loads(stdout)["streams"]}
                self.assertEqual(streams["video"]["codec_name"], "h264")
                self.assertEqual(streams["audio"]["codec_name"], "aac")
                if out == "rtmp":
                    self.assertEqual(json.loads(stdout)["format"]["tags"]["hasAudio"], "true")
                start_a, start_v = float(streams["audio"]["start_time"]), float(streams["video"]["start_time"])
                self.assertLessEqual(abs(start_a - start_v), 0.1, (start_a, start_v))
                self.assertEqual(drc, 0, derr)
                self.assertEqual(derr.strip(), "", "ffmpeg reported errors while decoding 8 s")

    def test_flv_header_and_audio_tags(self):
        cases = [
            # camera, FLV flags, AudioSpecificConfig of the sequence header
            ("pcma", 0x05, bytes([0x15, 0x88])),  # AAC-LC, 8 kHz, mono
            ("opus", 0x05, bytes([0x11, 0x88])),  # AAC-LC, 48 kHz, mono
            ("aac", 0x05, None),                  # the camera's own config
            ("g726", 0x01, None),                 # not carried: video only
            (MUTE, 0x01, None),                   # announced, never came: video only
        ]
        for name, flags, asc in cases:
            with self.subTest(camera=name):
                v = flv.FlvViewer(self.svc.flv_port, f"/rtsp_au{name}.flv", timeout=10 * SLOW)
                self.addCleanup(v.close)
                header = v.header()
                self.assertEqual(header[4], flags)
                audio, video_ts, audio_ts = [], [], []
                deadline = time.monotonic() + 10 * SLOW
                while time.monotonic() < deadline and len(video_ts) < 50:
                    kind, ts, body = v.tag()
                    if kind == 8:
                        audio.append(body)
                        audio_ts.append(ts)
                    elif kind == 9:
                        video_ts.append(ts)
                if flags == 0x01:
                    self.assertEqual(audio, [])
                    continue
                self.assertGreater(len(audio), 3)
                self.assertEqual(audio[0][:2], b"\xaf\x00", "the AAC sequence header comes first")
                if asc is not None:
                    self.assertEqual(audio[0][2:], asc)
                self.assertTrue(all(b[:2] == b"\xaf\x01" and len(b) > 2 for b in audio[1:]))
                self.assertEqual(audio_ts, sorted(audio_ts))
                self.assertEqual(min(video_ts), 0)
        # The codec that is not carried is named once for its stream, however many viewers came.
        lines = [l for l in self.svc.stdout().splitlines() if "cannot be carried" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("G726", lines[0])

    def test_video_goes_on_when_the_audio_stops(self):
        # A camera of its own, whose audio stops while a viewer watches.
        stops_after = 6.0 * SLOW
        self.add_cameras({"stops": ["pcma", "--audio-stops-after", str(stops_after)]}, self.addCleanup)
        v = flv.FlvViewer(self.svc.flv_port, "/rtsp_austops.flv", timeout=10 * SLOW)
        self.addCleanup(v.close)
        self.assertEqual(v.header()[4], 0x05)
        # Audio first; then, after its last tag, video alone for a span of
        # its own time well past the audio's end.
        audio_ts, video_ts, video_after = [], [], 0
        deadline = time.monotonic() + stops_after + 40 * SLOW
        while time.monotonic() < deadline and video_after < 150:
            kind, ts, _ = v.tag()
            if kind == 8:
                audio_ts.append(ts)
                video_after = 0
            elif kind == 9:
                video_ts.append(ts)
                video_after += 1
        self.assertGreater(len(audio_ts), 10, "the audio flowed before it stopped")
        self.assertEqual(video_after, 150, "150 video tags after the last audio tag")
        self.assertGreater(video_ts[-1] - audio_ts[-1], 5000, (audio_ts[-1], video_ts[-1]))
        # A viewer that comes now is told of no audio (a player told of
        # audio waits for it), and its video decodes.
        late = flv.FlvViewer(self.svc.flv_port, "/rtsp_austops.flv", timeout=10 * SLOW)
        self.addCleanup(late.close)
        self.assertEqual(late.header()[4], 0x01)
        kinds = [late.tag()[0] for _ in range(60)]
        self.assertEqual(set(kinds), {9})
        p = subprocess.run([media.FFMPEG, "-v", "error", "-i", self.urls("stops")["flv"], "-t", "4", "-f", "null",
                            "-"], capture_output=True, text=True, timeout=60 * SLOW, stdin=subprocess.DEVNULL)
        self.assertEqual((p.returncode, p.stderr.strip()), (0, ""))

    def test_browser_plays_video_and_decodes_audio(self):
        if not os.path.exists(MPEGTS):
            self.fail("mpegts.js is not installed (scripts/setup.sh installs it)")
        cases = [
            # camera, output, audio decoded
            ("pcma", "flv", True),
            ("pcma", "ws", True),
            ("aac", "flv", True),
            ("aac", "ws", True),
            ("opus", "ws", True),
            ("pcmu", "flv", True),
            # Audio announced by the camera, never sent: the video plays.
            (MUTE, "flv", False),
            (MUTE, "ws", False),
        ]
        # The relay has seen that the mute camera's audio does not come (a
        # whole group of pictures without it): it offers video alone.
        def offered_flags(name):
            v = flv.FlvViewer(self.svc.flv_port, f"/rtsp_au{name}.flv", timeout=10 * SLOW)
            try:
                return v.header()[4]
            finally:
                v.close()
        self.assertTrue(media.wait_until(lambda: offered_flags(MUTE) == 0x01, timeout=20 * SLOW, step=0.5))
        pages = {}
        for name, out, _ in cases:
            page = PageServer()
            self.addCleanup(page.close)
            start_browser(self, f"http://127.0.0.1:{page.port}/player.html?src={self.urls(name)[out]}")
            pages[(name, out)] = page

        def good(page, audio):
            # Over 3 s of played video, the audio decoded grew (or stayed
            # none, for the camera that sends none).
            playing = [r for _, r in page.reports if r["time"] > 0 and (r["audioBytes"] > 0) == audio]
            if len(playing) < 2 or playing[-1]["errors"]:
                return None
            first, last = playing[0], playing[-1]
            grew = last["audioBytes"] > first["audioBytes"] if audio else last["audioBytes"] == 0
            if last["time"] - first["time"] > 3 and grew:
                return last
            return None
        for name, out, audio in cases:
            page = pages[(name, out)]
            with self.subTest(camera=name, output=out):
                self.assertTrue(media.wait_until(lambda: good(page, audio) is not None, timeout=60 * SLOW, step=0.5),
                                page.reports[-3:])
                last = good(page, audio)
                self.assertEqual((last["width"], last["height"]), (320, 240))


if __name__ == "__main__":
    unittest.main()
