"""-etcd: a fleet of relays sharing one registry in a real etcd. Each
camera is pulled by exactly one live relay (counted at a stock GStreamer
camera server), a dead relay's cameras move to the survivors, a new relay
takes its share, and an etcd outage stops writes without losing anything."""
import base64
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

    def relay(self, cb=None, extra=()):
        args = ["-etcd", self.etcd.url, "-etcdPrefix", PREFIX, "-PublicIP", "127.0.0.1"] + list(extra)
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

        sampler = SessionSampler(cams)
        self.addCleanup(sampler.close)
        # The busiest relay dies; its cameras come back on the others.
        victim = max(relays, key=lambda r: spread.get(r.api_port, 0))
        moved = [c for c, o in self.owners(relays, victim).items() if o is victim]
        posts_before = len(cb.records())
        victim.proc.kill()
        victim.proc.wait()
        live = [r for r in relays if r is not victim]
        self.assertTrue(media.wait_until(lambda: self.all_online_on(relays, live, ids), 30 * SLOW),
                        self.owners(relays, live[0]))
        self.assertTrue(media.wait_until(
            lambda: set(moved) <= {p["id"] for p in cb.records()[posts_before:] if p["online"]}, 5 * SLOW))
        self.assertEqual(sampler.doubled(), {})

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

        # Nothing of ours overwrote the stray values.
        kvs = self.etcd.call("/v3/kv/range", {"key": b64(PREFIX + "cameras/stray")})["kvs"]
        self.assertEqual(base64.b64decode(kvs[0]["value"]), b"not json")

        # Every relay restarted: the registry is still there, nothing re-added.
        for r in live:
            r.stop()
        again = self.relay(cb)
        self.assertEqual(set(self.records(again)), set(ids) | {"late"})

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
