"""Cameras with audio: HTTP-FLV and RTMP viewers get it as AAC, passed
through from an AAC camera and transcoded from G.711 (A-law, µ-law) and
Opus. The cameras are GStreamer's RTSP server with stock encoders and
payloaders (camera.py), all pulled by one relay at once; the players are
ffprobe, ffmpeg and mpegts.js in headless Chromium."""
import array
import concurrent.futures
import json
import math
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


def decode_aac(seq, tags):
    """The mono 16-bit samples that ffmpeg decodes from an FLV of the AAC
    sequence header `seq` and the audio tags (ts, body); no error line."""
    out = bytearray(b"FLV\x01\x04\x00\x00\x00\x09" + bytes(4))
    for ts, body in [(0, seq)] + list(tags):
        head = bytes([8]) + len(body).to_bytes(3, "big") + (ts & 0xFFFFFF).to_bytes(3, "big") + bytes([ts >> 24])
        out += head + bytes(3) + body + (len(body) + 11).to_bytes(4, "big")
    p = subprocess.run([media.FFMPEG, "-v", "error", "-f", "flv", "-i", "pipe:0", "-f", "s16le", "-ac", "1", "pipe:1"],
                       input=bytes(out), capture_output=True, timeout=60 * SLOW)
    assert (p.returncode, p.stderr.decode().strip()) == (0, ""), p.stderr.decode()
    samples = array.array("h")
    samples.frombytes(p.stdout[:len(p.stdout) // 2 * 2])
    return samples


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / max(1, len(samples)))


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
        # The camera's audio first; then, once it stopped, the one frame of
        # silence over and over (the run of equal tags at the end), beside
        # the video, for a span of the video's time well past the audio's end.
        audio, video_ts, seq = [], [], None
        run, video_in_run = 0, 0
        deadline = time.monotonic() + stops_after + 40 * SLOW
        while time.monotonic() < deadline and not (video_in_run >= 150 and run >= 30):
            kind, ts, body = v.tag()
            if kind == 8 and body[:2] == b"\xaf\x00":
                seq = body
            elif kind == 8:
                if audio and body == audio[-1][1]:
                    run += 1
                else:
                    run, video_in_run = 1, 0
                audio.append((ts, body))
            elif kind == 9:
                video_ts.append(ts)
                video_in_run += 1
        real, silent = audio[:-run], audio[-run:]
        self.assertGreater(len(real), 10, "the audio flowed before it stopped")
        self.assertGreaterEqual(video_in_run, 150, "150 video tags after the camera's last audio")
        self.assertGreaterEqual(run, 30, "silent frames after the camera's last audio")
        self.assertGreater(video_ts[-1] - real[-1][0], 5000, (real[-1][0], video_ts[-1]))
        # The tone's frames, then a frame of a few bytes that goes on where
        # the audio ended, a frame (128 ms at 8 kHz) after another, and
        # keeps up with the pictures.
        self.assertNotIn(silent[0][1], {b for _, b in real})
        self.assertLess(len(silent[0][1]), 16, silent[0][1].hex())
        steps = [b[0] - a[0] for a, b in zip(audio[len(real) - 1:], audio[len(real):])]
        self.assertTrue(all(127 <= d <= 129 for d in steps), steps)
        self.assertGreaterEqual(silent[-1][0], video_ts[-1] - 300, (silent[-1][0], video_ts[-1]))
        # A player's decoder reads the camera's frames as the tone and the
        # frames after them as silence, without an error.
        tone, quiet = decode_aac(seq, real), decode_aac(seq, silent)
        self.assertGreater(rms(tone), 1000)
        self.assertGreaterEqual(len(quiet), (len(silent) - 2) * 1024)
        self.assertEqual(max(abs(x) for x in quiet), 0)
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
        pages = {(name, out): self.open_page(self.urls(name)[out]) for name, out, _ in cases}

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

    def test_browser_video_goes_on_when_the_audio_stops(self):
        # Chromium viewers over HTTP-FLV and WebSocket-FLV play the audio of
        # a camera of their own, which then stops: a player's time stops at
        # the end of its buffered audio unless audio goes on.
        stops_after = 10.0 * SLOW
        self.add_cameras({"bstops": ["pcma", "--audio-stops-after", str(stops_after)]}, self.addCleanup)
        # The camera counts from the relay's first pull, before this.
        stopped = time.monotonic() + stops_after
        urls = self.urls("bstops")
        pages = {out: self.open_page(urls[out]) for out in ("flv", "ws")}
        # ffmpeg decodes the HTTP-FLV output across the stop, and ffprobe
        # lists the RTMP output's audio packets.
        span = str(stops_after + 10)
        decoder = subprocess.Popen([media.FFMPEG, "-v", "error", "-i", urls["flv"], "-t", span, "-f", "null", "-"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True)
        self.addCleanup(self._stop_process, decoder)
        prober = subprocess.Popen([media.FFPROBE, "-v", "error", "-select_streams", "a", "-read_intervals",
                                   f"%+{span}", "-show_entries", "packet=pts_time,size", "-of", "csv=p=0",
                                   urls["rtmp"]], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        self.addCleanup(self._stop_process, prober)

        def playing_audio(page):
            return any(r["time"] > 0 and r["audioBytes"] > 0 and t < stopped - 1 for t, r in page.reports)
        for out, page in pages.items():
            with self.subTest(output=out, step="before the stop"):
                self.assertTrue(media.wait_until(lambda: playing_audio(page), timeout=stops_after - 1, step=0.5),
                                page.reports[-3:])
        time.sleep(max(0.0, stopped + 1 - time.monotonic()))
        at_stop = {out: page.reports[-1][1] for out, page in pages.items()}

        def went_on(out):
            last = pages[out].reports[-1][1]
            return last["time"] - at_stop[out]["time"] >= 8
        for out, page in pages.items():
            with self.subTest(output=out, step="after the stop"):
                self.assertTrue(media.wait_until(lambda: went_on(out), timeout=20 * SLOW, step=0.5),
                                (at_stop[out], page.reports[-3:]))
                window = [r for t, r in page.reports if t >= stopped + 1]
                times = [r["time"] for r in window]
                self.assertTrue(all(b > a for a, b in zip(times, times[1:])), times)
                self.assertEqual(window[-1]["errors"], [])
                # The silence that stands in for the audio is decoded too.
                self.assertGreater(window[-1]["audioBytes"], at_stop[out]["audioBytes"])
        _, errors = decoder.communicate(timeout=60 * SLOW)
        self.assertEqual((decoder.returncode, errors.strip()), (0, ""))
        listed, errors = prober.communicate(timeout=60 * SLOW)
        self.assertEqual((prober.returncode, errors.strip()), (0, ""))
        # Over RTMP too: one frame after another (128 ms at 8 kHz) across
        # the stop, the last seconds of them the few bytes of silence.
        packets = [(float(t), int(n)) for t, n in (line.split(",")[:2] for line in listed.split())]
        steps = [round(b[0] - a[0], 3) for a, b in zip(packets, packets[1:])]
        self.assertTrue(all(0.126 <= d <= 0.130 for d in steps), steps)
        quiet_from = next(i for i in range(len(packets), 0, -1) if packets[i - 1][1] != packets[-1][1])
        self.assertLess(packets[-1][1], 16)
        self.assertGreater(len(packets) - quiet_from, 40, packets[-50:])
        self.assertGreater(quiet_from, 20, "the camera's audio before the stop")

    def open_page(self, src):
        """Headless Chromium playing src on the test page with mpegts.js;
        the page's reports come to the PageServer returned."""
        if not os.path.exists(MPEGTS):
            self.fail("mpegts.js is not installed (scripts/setup.sh installs it)")
        page = PageServer()
        self.addCleanup(page.close)
        start_browser(self, f"http://127.0.0.1:{page.port}/player.html?src={src}")
        return page

    @staticmethod
    def _stop_process(proc):
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


if __name__ == "__main__":
    unittest.main()
