"""Viewers that join a running stream, with ffmpeg and ffprobe as players
against the real executable on loopback: a late joiner's first pictures
decode clean on RTSP, HTTP-FLV and RTMP however the key picture is sliced,
also after the key-frame cache overflowed and for a high-rate camera whose
whole group of pictures fits; a stock GStreamer camera plays over RTMP
without decoder errors."""
import concurrent.futures
import os
import subprocess
import time
import unittest

import flv
import harness
import media

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"
SANITIZED = os.environ.get("CAMRELAY_SANITIZED", "") in ("1", "ON", "TRUE", "true", "on")
DAMAGE = ("corrupt decoded frame", "concealing", "error while decoding", "missing reference picture",
          "decode_slice_header error", "no frame!", "missing picture in access unit")


def damage_lines(text):
    return [line for line in text.splitlines() if any(d in line.lower() for d in DAMAGE)]


class LateJoinTest(harness.PlayersTestCase):
    def urls(self, path):
        s = self.svc
        return {
            "rtsp": f"rtsp://127.0.0.1:{s.rtsp_port}{path}",
            "flv": f"http://127.0.0.1:{s.flv_port}{path}.flv",
            "rtmp": f"rtmp://127.0.0.1:{s.rtmp_port}/live{path}",
        }

    def published(self, path, timeout=15):
        url = self.urls(path)["rtsp"]
        return media.wait_until(lambda: media.rtsp_exchange(
            "127.0.0.1", self.svc.rtsp_port, [f"DESCRIBE {url} RTSP/1.0\r\nCSeq: 1\r\n\r\n"])[0] == 200,
            timeout=timeout, step=0.1)

    def push(self, path, seconds, extra=(), gop=50, size="640x360", source=None):
        """The README's push (x264 ultrafast, zerolatency) of a test pattern,
        or of `source` (a lavfi graph); returns once the path is published."""
        cmd = [media.FFMPEG, "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
               "-i", source or f"testsrc=size={size}:rate=25", "-t", str(seconds),
               "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
               "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0", "-pix_fmt", "yuv420p",
               *extra, "-f", "rtsp", "-rtsp_transport", "tcp", self.urls(path)["rtsp"]]
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        self.assertTrue(self.published(path), "not published: " + path)
        return time.monotonic()

    @staticmethod
    def first_frames(url, frames=12, timeout=40):
        """ffmpeg plays the first `frames` pictures: (key flag of each
        decoded picture, ffmpeg's log). The log is at info level, for the
        filter's line per picture; it holds every warning and error too."""
        cmd = [media.FFMPEG, "-hide_banner", "-nostats", "-v", "info"]
        if url.startswith("rtsp:"):
            cmd += ["-rtsp_transport", "tcp"]
        cmd += ["-i", url, "-an", "-frames:v", str(frames), "-vf", "showinfo", "-f", "null", "-"]
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as e:
            return [], f"timed out: {e}"
        keys = [line.split("iskey:")[1][:1] for line in p.stderr.splitlines()
                if "showinfo" in line and "iskey:" in line]
        return keys, p.stderr

    def join_many(self, joins, frames=12):
        """joins: (name, url, start delay in seconds) run in parallel; the
        first frames of each, by name."""
        def one(j):
            name, url, delay = j
            time.sleep(delay)
            return name, self.first_frames(url, frames)
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(joins)) as ex:
            return dict(ex.map(one, joins))

    def check_clean(self, results, frames=12, first_key=True):
        for name, (keys, err) in results.items():
            with self.subTest(join=name):
                self.assertEqual(damage_lines(err), [], f"{name}:\n{err[-2000:]}")
                self.assertGreaterEqual(len(keys), frames, f"{name}: {keys}\n{err[-2000:]}")
                if first_key:
                    self.assertEqual(keys[0], "1", f"{name} starts on {keys[:3]}")

    def test_late_joiners_get_a_whole_first_picture(self):
        # x264 codes each zerolatency picture in several slices (one per
        # thread), SPS and PPS only in the session description; the second
        # push has four slices per picture. Two-second groups of pictures.
        pushes = {"/late_zl": (), "/late_slices": ("-x264-params", "slices=4")}
        for path, extra in pushes.items():
            self.push(path, seconds=40, extra=extra)
        # Past the first group of pictures, then five joins per output
        # spread over a group, on every output at once.
        time.sleep(2.3)
        shift = {"rtsp": 0.0, "flv": 0.1, "rtmp": 0.2}
        joins = []
        for path in pushes:
            for proto, url in self.urls(path).items():
                for k in range(5):
                    joins.append((f"{path} {proto} #{k}", url, k * 0.37 + shift[proto]))
        self.check_clean(self.join_many(joins))

    def flv_backlog(self, path):
        """The video tags of an HTTP-FLV viewer up to its second key picture:
        [(kind, timestamp ms, arrival in s)]."""
        v = flv.FlvViewer(self.svc.flv_port, path, timeout=30)
        kinds = []
        try:
            if v.status != 200:
                return [("status", v.status)]
            v.header()
            while len([k for k in kinds if k[0] == "key"]) < 2 and len(kinds) < 600:
                t, ts, body = v.tag()
                if t == 9:
                    kinds.append((flv.kind(body), ts, time.monotonic()))
        finally:
            v.close()
        return kinds

    def test_cache_overflow_and_large_groups_of_pictures(self):
        # Noise keeps x264 at the rate asked for. One stream of about
        # 60 Mbit/s with 10 s groups overflows the key-frame cache some 4.5 s
        # into a group; one of about 30 Mbit/s with 4 s groups (a 4K camera's
        # rate) fits whole, a little over 12 MB at 3.4 s.
        noise = "color=c=gray:size=640x360:rate=25,noise=alls=80:allf=t+u"
        big = self.push("/late_big", seconds=25, gop=250, source=noise,
                        extra=("-b:v", "60M", "-maxrate", "60M", "-bufsize", "8M"))
        fast = self.push("/late_fast", seconds=25, gop=100, source=noise,
                         extra=("-b:v", "30M", "-maxrate", "30M", "-bufsize", "4M"))
        # The second group of the 4 s stream, 3.4 s in; the first group of
        # the overflowing one, 7.5 s in (about 2.5 s before its next key).
        joins = []
        for proto, url in self.urls("/late_fast").items():
            joins.append((f"fast {proto}", url, fast + 7.4))
        for proto, url in self.urls("/late_big").items():
            joins.append((f"big {proto}", url, big + 7.5))

        def one(j):
            name, url, at = j
            time.sleep(max(0.0, at - time.monotonic()))
            if url is None:
                return name, self.flv_backlog("/late_fast.flv")
            return name, self.first_frames(url, 8)
        joins.append(("fast backlog", None, fast + 7.4))
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(joins)) as ex:
            results = dict(ex.map(one, joins))
        backlog = results.pop("fast backlog")
        self.check_clean(results, frames=8)
        # The cached group reached the joiner as a backlog, from its key
        # picture on: a second and a half of pictures came well ahead of
        # the stream's own pace (the next key picture was 0.6 s away; a
        # joiner that waited for it would get pictures at their pace).
        pictures = [k for k in backlog if k[0] in ("key", "inter")]
        self.assertTrue(pictures and pictures[0][0] == "key", backlog[:5])
        # Each picture one tag, also where the backlog's writes were cut
        # (1 MiB each): no two tags share a time.
        stamps = [k[1] for k in pictures]
        self.assertEqual([(a, b) for a, b in zip(stamps, stamps[1:]) if b <= a], [])
        later = next((k for k in pictures if k[1] - pictures[0][1] >= 1500), None)
        self.assertIsNotNone(later, pictures[-3:])
        self.assertLess(later[2] - pictures[0][2], 1.3 if SANITIZED else 1.0, (pictures[0], later))

    def test_gstreamer_camera_over_rtmp_decodes_clean(self):
        port = harness.free_port()
        cam = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "camera.py"), "--port", str(port),
                                "--mount", "/cam"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (cam.kill(), cam.wait(), cam.stdout.close()))
        self.assertIn("READY", cam.stdout.readline())
        status, _, body = self.svc.request("POST", "/manage/addipc",
                                           {"list": [{"id": "late8", "rtspurl": f"rtsp://127.0.0.1:{port}/cam"}]})
        self.assertEqual(status, 200, body)
        self.assertTrue(self.published("/rtsp_late8", timeout=20))
        url = self.urls("/rtsp_late8")["rtmp"]
        p = subprocess.run([media.FFMPEG, "-hide_banner", "-nostats", "-v", "error", "-i", url, "-t", "5",
                            "-f", "null", "-"], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        self.assertEqual(p.stderr.strip(), "", p.stderr[-2000:])


if __name__ == "__main__":
    unittest.main()
