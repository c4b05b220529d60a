"""-etcd: a fleet of relays sharing one registry in a real etcd. Each
camera is pulled by exactly one live relay (counted at a stock GStreamer
camera server), a dead relay's cameras move to the survivors, a new relay
takes its share, and an etcd outage stops writes without losing anything."""
import base64
import concurrent.futures
import http.server
import json
import os
import threading
import time
import unittest

import harness
import media
from registry_fixture import Etcd, MultiCamera
from test_camera_pull import CallbackReceiver, api

SLOW = 2.0 if os.environ.get("CAMRELAY_SANITIZED") in ("1", "ON", "TRUE", "true") else 1.0
N = 30
PREFIX = "/fleet/"
EDGE_PREFIX = "/edge/"


def b64(s):
    return base64.b64encode(s.encode()).decode()


class SessionSampler:
    """Samples the camera server every 200 ms and keeps the highest number
    of sessions any camera had at a sampled moment."""

    def __init__(self, cams):
        self.cams, self.worst, self.stop_flag = cams, {}, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_flag.wait(0.2):
            try:
                for path, n in self.cams.sessions().items():
                    self.worst[path] = max(self.worst.get(path, 0), n)
            except OSError:
                pass

    def doubled(self):
        return {p: n for p, n in self.worst.items() if n > 1}

    def close(self):
        self.stop_flag.set()
        self.thread.join()


class ClusterTest(harness.CamrelayTestCase):
    def setUp(self):
        super().setUp()
        self.etcd = Etcd()
        self.addCleanup(self.etcd.close)

    def relay(self, cb=None, extra=(), prefix=PREFIX, etcd=None):
        etcd = etcd or self.etcd
        args = ["-etcd", etcd.url, "-etcdPrefix", prefix, "-PublicIP", "127.0.0.1"] + list(extra)
        if cb:
            args += ["-c", cb.url]
        svc = harness.Camrelay(extra_args=args)
        self.addCleanup(svc.stop)
        return svc.start(timeout=15 * SLOW)

    def records(self, svc):
        status, body = api(svc, "GET", "/manage/queryipc")
        self.assertEqual(status, 200)
        return {r["id"]: r for r in json.loads(body)["list"]}

    def owners(self, relays, svc):
        """{camera id: the relay whose URLs it is published under} as svc sees it."""
        by_port = {str(r.rtsp_port): r for r in relays}
        out = {}
        for cid, r in self.records(svc).items():
            if r["online"]:
                out[cid] = by_port.get(r["publish_rtsp"].split(":")[2].split("/")[0])
        return out

    def published(self, svc):
        """{path: its stats record} of every path the relay publishes."""
        status, body = api(svc, "GET", "/manage/stats")
        self.assertEqual(status, 200)
        return {r["path"]: r for r in json.loads(body)["list"] if r["online"]}

    @staticmethod
    def node(etcd, svc):
        """(the relay's membership value, its mod_revision) in etcd."""
        kvs = etcd.call("/v3/kv/range", {"key": b64(f"{EDGE_PREFIX}nodes/127.0.0.1:{svc.api_port}")}).get("kvs", [])
        if not kvs:
            return None, 0
        return json.loads(base64.b64decode(kvs[0]["value"])), int(kvs[0]["mod_revision"])

    def edge_viewers(self):
        """Beside the fleet, with an etcd of its own: viewers of every
        output on the relay that does not own their camera share one pull
        from the owner; the camera keeps its one session; the relay's load
        in etcd shows them, written seldom; the pull goes 30 s after the last
        viewer left, not before."""
        etcd = Etcd()
        self.addCleanup(etcd.close)
        cams = MultiCamera(1)
        self.addCleanup(cams.stop)
        cb = CallbackReceiver()
        self.addCleanup(cb.close)
        pair = [self.relay(cb, prefix=EDGE_PREFIX, etcd=etcd) for _ in range(2)]
        for r in pair:
            self.assertTrue(media.wait_until(lambda: "cluster: 2 relays" in r.stderr(), 15 * SLOW), r.stderr())
        self.assertEqual(api(pair[0], "POST", "/manage/addipc", {"list": [{"id": "e0", "rtspurl": cams.url(0)}]})[0],
                         200)
        self.assertTrue(media.wait_until(lambda: all(self.owners(pair, r).get("e0") for r in pair), 20 * SLOW))
        owner = self.owners(pair, pair[0])["e0"]
        edge = pair[1] if owner is pair[0] else pair[0]
        path = "/rtsp_e0"

        revisions, sampling = [], threading.Event()

        def sample_node():
            while not sampling.wait(0.25):
                try:
                    rev = self.node(etcd, edge)[1]
                except OSError:
                    continue
                if not revisions or revisions[-1][1] != rev:
                    revisions.append((time.monotonic(), rev))

        sampler = threading.Thread(target=sample_node, daemon=True)
        sampler.start()
        urls = [f"rtsp://127.0.0.1:{edge.rtsp_port}{path}", f"http://127.0.0.1:{edge.flv_port}{path}.flv",
                f"rtmp://127.0.0.1:{edge.rtmp_port}/live{path}"]
        at_owner = []
        with concurrent.futures.ThreadPoolExecutor(len(urls)) as pool:
            # All at once: those that come while the pull comes up share it.
            plays = [pool.submit(media.decode, u, 10, 60 * SLOW) for u in urls]
            self.assertTrue(media.wait_until(lambda: len(self.published(edge).get(path, {}).get("viewers", [])) == 3,
                                             10 * SLOW), self.published(edge))
            self.assertTrue(media.wait_until(
                lambda: (self.node(etcd, edge)[0] or {}).get("load", {}).get("viewers") == 3, 10 * SLOW),
                self.node(etcd, edge))
            load = self.node(etcd, edge)[0]["load"]
            self.assertEqual((load["cameras"], load["edge_pulls"]), (0, 1), load)
            # The viewers may be written before the pull's first frames: its
            # bitrate follows in a later write.
            self.assertTrue(media.wait_until(
                lambda: self.node(etcd, edge)[0]["load"]["ingest_kbps"] > 0, 15 * SLOW), self.node(etcd, edge))
            self.assertTrue(media.wait_until(
                lambda: (self.node(etcd, owner)[0] or {}).get("load", {}).get("cameras") == 1, 10 * SLOW))
            # The edge is no camera of its relay: a published path only.
            _, metrics_page = api(edge, "GET", "/metrics")
            self.assertNotIn('camrelay_camera_online{id="e0"}', metrics_page)
            self.assertIn(f'camrelay_stream_viewers{{path="{path}"', metrics_page)
            while not all(p.done() for p in plays):
                stats = self.published(owner).get(path, {})
                at_owner.append(len(stats.get("viewers", [])))
                self.assertEqual(cams.sessions(), {"/cam0": 1})
                time.sleep(0.5)
            results = [p.result() for p in plays]
        left = time.monotonic()
        for url, (rc, frames, err) in zip(urls, results):
            self.assertEqual(rc, 0, url + "\n" + err[-2000:])
            self.assertGreater(frames, 20, url + "\n" + err[-2000:])
        # The owner saw one viewer, the edge's pull, for all three.
        self.assertEqual(max(at_owner), 1, at_owner)
        self.assertEqual(cams.highest(), {"/cam0": 1})
        # No callback, status or URL of the edge for the camera.
        for post in cb.records():
            if post["id"] == "e0" and post["online"]:
                self.assertIn(f":{owner.rtsp_port}/", post["publish_rtsp"])
        self.assertEqual(self.owners(pair, edge)["e0"], owner)

        # Still there 20 s after the last viewer left; gone by 30 s and a bit.
        time.sleep(max(0, left + 20 - time.monotonic()))
        self.assertIn(path, self.published(edge))
        self.assertEqual(len(self.published(owner)[path]["viewers"]), 1)
        self.assertTrue(media.wait_until(lambda: path not in self.published(edge), 20 * SLOW), self.published(edge))
        # Its 30 s, not sooner (the pulls are looked at once a second, and
        # the last viewer left a moment before `left`).
        gone = time.monotonic() - left
        self.assertGreaterEqual(gone, 25)
        self.assertTrue(media.wait_until(lambda: not self.published(owner)[path]["viewers"], 5 * SLOW))
        sampling.set()
        sampler.join()
        # The load was written when it changed, at most once per 5 s (the
        # first sample is the value found).
        changes = revisions[1:]
        self.assertGreaterEqual(len(changes), 2, revisions)
        gaps = [b[0] - a[0] for a, b in zip(changes, changes[1:])]
        self.assertGreaterEqual(min(gaps), 3.5, gaps)
        for r in pair:
            r.stop()
        etcd.close()

    def all_online_on(self, relays, live, ids):
        for svc in live:
            o = self.owners(relays, svc)
            if set(o) != set(ids) or any(v not in live for v in o.values()):
                return False
        return True

    def test_fleet_spreads_fails_over_grows_and_rides_out_an_etcd_outage(self):
        # Values that are not ours under the prefix are left alone.
        self.etcd.call("/v3/kv/put", {"key": b64(PREFIX + "cameras/stray"), "value": b64("not json")})
        self.etcd.call("/v3/kv/put", {"key": b64(PREFIX + "nodes/ghost"), "value": b64("{}")})
        # A claim no relay made (no lease): kept aside, and its camera pulled.
        stranger = self.etcd.call("/v3/kv/put", {"key": b64(PREFIX + "owners/cam7"), "value": b64("someone else")})
        stranger_rev = int(stranger["header"]["revision"])
        # The viewers of a second fleet, all the while.
        beside = concurrent.futures.ThreadPoolExecutor(1)
        self.addCleanup(beside.shutdown)
        edge_viewers = beside.submit(self.edge_viewers)
        cams = MultiCamera(N + 1)  # the last one for a camera added late
        self.addCleanup(cams.stop)
        cb = CallbackReceiver()
        self.addCleanup(cb.close)
        relays = [self.relay(cb) for _ in range(3)]
        for r in relays:
            self.assertTrue(media.wait_until(lambda: "cluster: 3 relays" in r.stderr(), 15 * SLOW), r.stderr())

        ids = [f"cam{i}" for i in range(N)]
        status, _ = api(relays[0], "POST", "/manage/addipc",
                        {"list": [{"id": cid, "rtspurl": cams.url(i)} for i, cid in enumerate(ids)]})
        self.assertEqual(status, 200)
        # The relay written to lists the whole registry at once; the others
        # on their next read of etcd.
        self.assertEqual(set(self.records(relays[0])), set(ids))
        for r in relays:
            self.assertTrue(media.wait_until(lambda: set(self.records(r)) == set(ids), 3 * SLOW))
            self.assertEqual(json.loads(api(r, "GET", "/manage/keepalive")[1])["ipc_num"], N)
        self.assertTrue(media.wait_until(lambda: self.all_online_on(relays, relays, ids), 20 * SLOW),
                        self.owners(relays, relays[1]))
        spread = {}
        for owner in self.owners(relays, relays[2]).values():
            spread[owner.api_port] = spread.get(owner.api_port, 0) + 1
        self.assertLessEqual(max(spread.values()), 15, spread)
        self.assertTrue(media.wait_until(lambda: cams.sessions() == {f"/cam{i}": 1 for i in range(N)}, 10 * SLOW),
                        cams.sessions())
        for r in relays:
            self.assertIn("ignoring etcd key", r.stderr())
        # A camera's path is its pull's on every relay, also where another
        # relay pulls it: a sender cannot publish it on a relay that does not.
        cam0_owner = self.owners(relays, relays[0])["cam0"]
        other = next(r for r in relays if r is not cam0_owner)
        sdp = "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n"
        self.assertEqual(media.rtsp_exchange("127.0.0.1", other.rtsp_port, [
            f"ANNOUNCE rtsp://127.0.0.1:{other.rtsp_port}/rtsp_cam0 RTSP/1.0\r\nCSeq: 1\r\n"
            f"Content-Type: application/sdp\r\nContent-Length: {len(sdp)}\r\n\r\n{sdp}"]), [406])
        aside = self.etcd.call("/v3/kv/range", {"key": b64(f"{PREFIX}foreign/owners/cam7@{stranger_rev}")})["kvs"]
        self.assertEqual(base64.b64decode(aside[0]["value"]), b"someone else")
        self.assertEqual(sum("which no relay wrote" in r.stderr() for r in relays), 1)

        sampler = SessionSampler(cams)
        self.addCleanup(sampler.close)
        self.assertEqual(max(cams.highest().values()), 1, cams.highest())
        # The busiest relay dies; its cameras come back on the others.
        victim = max(relays, key=lambda r: spread.get(r.api_port, 0))
        moved = [c for c, o in self.owners(relays, victim).items() if o is victim]
        # A viewer of one of them on another relay, served through the owner.
        watched, watcher = sorted(moved)[0], next(r for r in relays if r is not victim)
        watched_url = f"rtsp://127.0.0.1:{watcher.rtsp_port}/rtsp_{watched}"
        beside_viewer = concurrent.futures.ThreadPoolExecutor(1)
        self.addCleanup(beside_viewer.shutdown)
        viewer = beside_viewer.submit(media.decode, watched_url, 120, 150)
        self.assertTrue(media.wait_until(
            lambda: self.published(watcher).get(f"/rtsp_{watched}", {}).get("viewers"), 10 * SLOW),
            self.published(watcher))
        self.assertEqual(cams.sessions(), {f"/cam{i}": 1 for i in range(N)})
        posts_before = len(cb.records())
        victim.proc.kill()
        victim.proc.wait()
        killed = time.monotonic()
        live = [r for r in relays if r is not victim]
        # The owner gone, its viewer on the other relay ends with the pull.
        rc, frames, err = viewer.result(timeout=30 * SLOW)
        self.assertLess(time.monotonic() - killed, 20 * SLOW)
        self.assertGreater(frames, 0, err[-2000:])
        self.assertTrue(media.wait_until(lambda: self.all_online_on(relays, live, ids), 30 * SLOW),
                        self.owners(relays, live[0]))
        self.assertTrue(media.wait_until(
            lambda: set(moved) <= {p["id"] for p in cb.records()[posts_before:] if p["online"]}, 5 * SLOW))
        self.assertEqual(sampler.doubled(), {})
        self.assertEqual(max(cams.highest().values()), 1, cams.highest())
        # The next viewer there plays it from its new owner.
        rc, frames, err = media.decode(watched_url, 5, 30 * SLOW)
        self.assertEqual(rc, 0, err[-2000:])
        self.assertGreater(frames, 20, err[-2000:])

        # A fourth relay joins and takes cameras over, one session each.
        newcomer = self.relay(cb)
        relays.append(newcomer)
        live.append(newcomer)
        self.assertTrue(media.wait_until(
            lambda: newcomer in self.owners(relays, live[0]).values() and self.all_online_on(relays, live, ids),
            30 * SLOW), self.owners(relays, live[0]))
        self.assertTrue(media.wait_until(lambda: cams.sessions() == {f"/cam{i}": 1 for i in range(N)}, 10 * SLOW),
                        cams.sessions())
        self.assertEqual(sampler.doubled(), {})
        self.assertEqual(max(cams.highest().values()), 1, cams.highest())

        # etcd away for 20 s: writes answer 503, reads still answer.
        self.etcd.stop()
        time.sleep(1)
        status, body = api_status(live[1], "POST", "/manage/addipc",
                                  {"list": [{"id": "late", "rtspurl": cams.url(N)}]})
        self.assertEqual(status, 503)
        self.assertIn("error", json.loads(body))
        time.sleep(10)
        # Past the lease's life every relay has stopped its pulls.
        self.assertTrue(media.wait_until(lambda: cams.sessions() == {}, 5 * SLOW), cams.sessions())
        time.sleep(4)
        for r in live:
            self.assertEqual(set(self.records(r)), set(ids))
            self.assertIsNone(r.proc.poll())
        self.etcd.start()
        # The relays stopped their pulls while etcd was away: what shows
        # online now was pulled again, once per camera.
        self.assertTrue(media.wait_until(lambda: self.all_online_on(relays, live, ids), 30 * SLOW),
                        self.owners(relays, live[0]))
        self.assertTrue(media.wait_until(lambda: cams.sessions() == {f"/cam{i}": 1 for i in range(N)}, 10 * SLOW),
                        cams.sessions())
        self.assertEqual(api(live[2], "POST", "/manage/addipc",
                             {"list": [{"id": "late", "rtspurl": cams.url(N)}]})[0], 200)
        self.assertTrue(media.wait_until(lambda: "late" in self.records(live[0]), 5 * SLOW))
        self.assertEqual(sampler.doubled(), {})
        self.assertEqual(max(cams.highest().values()), 1, cams.highest())

        # Nothing of ours overwrote the stray values.
        kvs = self.etcd.call("/v3/kv/range", {"key": b64(PREFIX + "cameras/stray")})["kvs"]
        self.assertEqual(base64.b64decode(kvs[0]["value"]), b"not json")

        # Every relay restarted: the registry is still there, nothing re-added.
        for r in live:
            r.stop()
        again = self.relay(cb)
        self.assertEqual(set(self.records(again)), set(ids) | {"late"})
        # Deleting every camera deletes ours only.
        self.assertEqual(api(again, "POST", "/manage/delipc", {"list": ["*"]})[0], 200)
        self.assertEqual(self.records(again), {})
        left = self.etcd.call("/v3/kv/range", {"key": b64(PREFIX + "cameras/"),
                                               "range_end": b64(PREFIX + "cameras0")}).get("kvs", [])
        self.assertEqual([base64.b64decode(kv["key"]).decode() for kv in left], [PREFIX + "cameras/stray"])
        edge_viewers.result(timeout=120 * SLOW)

    def test_an_endpoint_that_is_not_etcd_stops_the_start(self):
        class NotEtcd(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.send_response(404)
                self.send_header("Content-Length", "9")
                self.end_headers()
                self.wfile.write(b"not here\n")

            def log_message(self, *a):
                pass

        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotEtcd)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.addCleanup(srv.shutdown)
        r = harness.run_camrelay(["-etcd", f"http://127.0.0.1:{srv.server_address[1]}",
                                  "-APIPort", str(harness.free_port())])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("not an etcd v3 endpoint", r.stderr)
        r = harness.run_camrelay(["-etcd", self.etcd.url, "-db", "/tmp/x.db"])
        self.assertEqual(r.returncode, 2)
        self.assertIn("cannot be used together", r.stderr)


def api_status(svc, method, path, obj=None):
    """(status, body) also for answers that are not 2xx."""
    status, _, body = svc.request(method, path, body=obj)
    return status, body.decode()


if __name__ == "__main__":
    unittest.main()
