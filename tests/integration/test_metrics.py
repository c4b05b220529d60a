"""The metrics page and the stats route against real clients: a real
Prometheus scrapes the relay every second while ffmpeg pushes a stream of
known bitrate and ffmpeg viewers play it over RTSP (TCP and UDP), HTTP-FLV
and RTMP, beside WebSocket-FLV viewers (a small client that reads every
message: ffmpeg speaks no WebSocket); promtool checks a page with awkward
camera ids."""
import json
import os
import re
import subprocess
import tempfile
import time
import unittest

import harness
import media
import prometheus
import wsclient

SANITIZED = os.environ.get("CAMRELAY_SANITIZED", "") in ("1", "ON", "TRUE", "true", "on")
PATH = "/metrics_push"
# Viewers per protocol label; distinct counts so that a mix-up shows.
VIEWERS = {"rtsp_tcp": 2, "rtsp_udp": 1, "flv": 2, "rtmp": 1, "ws_flv": 3}


def encode_source(path, seconds=10):
    """A 640x360 25 fps H.264 file at a steady 1 Mbit/s; its mean video
    bitrate is the sender's."""
    cmd = [media.FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
           "-i", "testsrc=size=640x360:rate=25", "-t", str(seconds),
           "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
           "-b:v", "1000k", "-minrate", "1000k", "-maxrate", "1000k", "-bufsize", "500k",
           "-pix_fmt", "yuv420p", "-f", "mp4", path]
    subprocess.run(cmd, check=True, timeout=120, stdin=subprocess.DEVNULL)
    probe = subprocess.run([media.FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=size", "-of", "csv=p=0", path], capture_output=True, text=True, check=True,
                           timeout=60)
    total = sum(int(x) for x in probe.stdout.split() if x.strip().isdigit())
    return total * 8 / seconds


def sender_bytes(rtsp_port):
    """Bytes the sender has had acknowledged on its connection to the RTSP
    port: of the connections there, the one that sent the most (the
    players only send requests)."""
    out = subprocess.run(["ss", "-tinH", "state", "established", f"( dport = :{rtsp_port} )"],
                         capture_output=True, text=True, timeout=10).stdout
    return max([int(m) for m in re.findall(r"bytes_acked:(\d+)", out)] or [0])


class MetricsTest(harness.PlayersTestCase):
    def get_json(self, target):
        status, headers, body = self.svc.request("GET", target)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("content-type"), "application/json")
        return json.loads(body)

    def test_prometheus_sees_bitrate_and_viewers_and_stats_match(self):
        tmp = tempfile.mkdtemp(prefix="camrelay-metrics-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", tmp]))
        source = os.path.join(tmp, "source.mp4")
        file_bps = encode_source(source)

        prom = prometheus.Prometheus(self.svc.api_port)
        self.addCleanup(prom.stop)
        prom.start()

        s = self.svc
        rtsp = f"rtsp://127.0.0.1:{s.rtsp_port}{PATH}"
        push = subprocess.Popen([media.FFMPEG, "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                                 "-i", source, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp", rtsp],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(push)
        self.assertTrue(media.wait_until(lambda: media.rtsp_exchange(
            "127.0.0.1", s.rtsp_port, [f"DESCRIBE {rtsp} RTSP/1.0\r\nCSeq: 1\r\n\r\n"])[0] == 200, timeout=20))

        urls = {"rtsp_tcp": rtsp, "rtsp_udp": rtsp, "flv": f"http://127.0.0.1:{s.flv_port}{PATH}.flv",
                "rtmp": f"rtmp://127.0.0.1:{s.rtmp_port}/live{PATH}"}
        for proto, n in VIEWERS.items():
            for _ in range(n):
                if proto == "ws_flv":
                    reader = wsclient.Reader(s.flv_port, f"{PATH}.flv")
                    self.addCleanup(reader.close)
                    continue
                cmd = [media.FFMPEG, "-hide_banner", "-nostats", "-loglevel", "error"]
                if proto.startswith("rtsp"):
                    cmd += ["-rtsp_transport", proto[5:]]
                cmd += ["-i", urls[proto], "-c", "copy", "-f", "null", "-"]
                self.procs.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))

        def viewers():
            got = {m["protocol"]: v for m, v in prom.query(f'camrelay_stream_viewers{{path="{PATH}"}}')}
            return {p: got.get(p) for p in VIEWERS}
        wanted = {p: float(n) for p, n in VIEWERS.items()}
        self.assertTrue(media.wait_until(lambda: viewers() == wanted, timeout=60 if SANITIZED else 30),
                        f"viewers by protocol {viewers()}, want {wanted}")

        # What the sender sent (the TCP payload it had acknowledged) over
        # the ten seconds before `end`, and over the last five of them; on
        # a busy machine ffmpeg may fall behind its real-time pace.
        time.sleep(2)
        sent0 = sender_bytes(s.rtsp_port)
        time.sleep(5)
        sent1 = sender_bytes(s.rtsp_port)
        time.sleep(5)
        sent2, end = sender_bytes(s.rtsp_port), time.time()
        sender_bps, sender_bps_5s = (sent2 - sent0) * 8 / 10, (sent2 - sent1) * 8 / 5
        stats = self.get_json("/manage/stats")["list"]
        # The scrapes up to `end` are in.
        time.sleep(2)
        measured = [v for _, v in prom.query(
            f'rate(camrelay_stream_received_bytes_total{{path="{PATH}"}}[10s]) * 8', at=end)]
        self.assertEqual(len(measured), 1, prom.log())
        self.assertAlmostEqual(measured[0], sender_bps, delta=0.2 * sender_bps,
                               msg=f"relay received {measured[0]:.0f} bit/s, the sender sent {sender_bps:.0f} "
                                   f"(the file holds {file_bps:.0f})")
        sent = {m["protocol"]: v for m, v in prom.query(
            f'rate(camrelay_stream_sent_bytes_total{{path="{PATH}"}}[10s]) * 8', at=end)}
        for proto, n in VIEWERS.items():
            with self.subTest(sent=proto):
                # Each viewer gets about what the sender sends (the muxing of
                # FLV and RTMP differs from RTP by a few percent).
                self.assertGreater(sent.get(proto, 0), 0.6 * n * sender_bps, sent)

        mine = [e for e in stats if e["path"] == PATH]
        self.assertEqual(len(mine), 1, stats)
        e = mine[0]
        self.assertEqual((e["id"], e["online"], e["codec"], e["width"], e["height"]),
                         ("", True, "H264", 640, 360), e)
        # 25 pictures a second, or somewhat fewer from a sender that falls
        # behind on a busy machine; never a count of packets or batches.
        self.assertTrue(15 <= e["fps"] <= 27, e)
        self.assertAlmostEqual(e["bitrate_kbps"] * 1000, sender_bps_5s, delta=0.25 * sender_bps_5s, msg=e)
        self.assertEqual(e["gop_frames"], 50, e)
        self.assertGreater(e["received_bytes"], 0)
        self.assertLess(e["last_frame_ms_ago"], 2000, e)
        protos = sorted(v["protocol"] for v in e["viewers"])
        self.assertEqual(protos, sorted(p for p, n in VIEWERS.items() for _ in range(n)), e["viewers"])
        for v in e["viewers"]:
            self.assertTrue(v["remote"].startswith("127.0.0.1:"), v)
            self.assertGreater(v["sent_bytes"], 0, v)
            self.assertRegex(v["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        # A pushed path is no camera.
        self.assertEqual(self.get_json("/manage/stats?id=metrics_push"), {"list": []})

        # The path ends: its series leave the page.
        media.stop(push)
        self.assertTrue(media.wait_until(
            lambda: PATH not in self.svc.request("GET", "/metrics")[2].decode(), timeout=15))

    def test_promtool_accepts_a_page_with_awkward_camera_ids(self):
        port = harness.free_port()  # nothing listens: every pull fails
        ids = ['quote"cam', "back\\slash", "line\nfeed", "汉字"]
        body = {"list": [{"id": i, "rtspurl": f"rtsp://user:pw@127.0.0.1:{port}/x"} for i in ids]}
        self.assertEqual(self.svc.request("POST", "/manage/addipc", body,
                                          {"Content-Type": "application/json"})[0], 200)
        def page():
            return self.svc.request("GET", "/metrics")[2].decode()
        self.assertTrue(media.wait_until(lambda: 'camrelay_camera_pull_failures_total{id="quote\\"cam"} 1' in page()
                                         or 'camrelay_camera_pull_failures_total{id="quote\\"cam"} 2' in page(),
                                         timeout=20), page())
        text = page()
        for label in ['id="quote\\"cam"', 'id="back\\\\slash"', 'id="line\\nfeed"', 'id="汉字"']:
            self.assertIn("camrelay_camera_online{" + label + "} 0", text)
        code, out = prometheus.check_metrics(text)
        self.assertEqual(code, 0, out + "\n" + text[:3000])
        self.assertNotIn("pw@", text)
        status, headers, _ = self.svc.request("GET", "/metrics")
        self.assertEqual(headers.get("content-type"), "text/plain; version=0.0.4; charset=utf-8")


if __name__ == "__main__":
    unittest.main()
