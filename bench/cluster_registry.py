#!/usr/bin/python3
"""Cluster registry load: a local etcd, three relays in cluster mode and
10,000 cameras registered through one of them. The cameras' URLs point at a
closed loopback port, so the figures are the registry's own (claims, status
and membership traffic), not media.

    python3 bench/cluster_registry.py --bin build/camrelay [--cameras 10000] [--relays 3]

Prints: registration time, time until every camera is claimed, etcd's
request rates at steady state (from its /metrics), the size of one read of
the whole prefix, and the time until a killed relay's cameras are claimed
by the survivors."""
import argparse
import base64
import json
import os
import re
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import harness  # noqa: E402
from registry_fixture import Etcd  # noqa: E402

PREFIX = "/bench/"


def b64(s):
    return base64.b64encode(s.encode()).decode()


def prefix_end(p):
    return p[:-1] + chr(ord(p[-1]) + 1)


def count(etcd, sub):
    r = etcd.call("/v3/kv/range", {"key": b64(PREFIX + sub), "range_end": b64(prefix_end(PREFIX + sub)),
                                   "count_only": True})
    return int(r.get("count", 0))


def owners_on(etcd, nodes):
    r = etcd.call("/v3/kv/range", {"key": b64(PREFIX + "owners/"), "range_end": b64(prefix_end(PREFIX + "owners/"))})
    return sum(1 for kv in r.get("kvs", []) if base64.b64decode(kv["value"]).decode() in nodes)


def metrics(etcd):
    with urllib.request.urlopen(etcd.url + "/metrics", timeout=5) as r:
        text = r.read().decode()
    out = {}
    for name in ("etcd_mvcc_put_total", "etcd_mvcc_txn_total", "etcd_mvcc_range_total", "etcd_mvcc_delete_total",
                 "etcd_server_proposals_committed_total", "etcd_network_client_grpc_sent_bytes_total"):
        m = re.search(rf"(?m)^{name} (\S+)$", text)
        out[name] = float(m.group(1)) if m else 0.0
    return out


def wait(cond, timeout):
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if cond():
            return time.monotonic() - start
        time.sleep(0.2)
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--cameras", type=int, default=10000)
    p.add_argument("--relays", type=int, default=3)
    a = p.parse_args()
    harness.CAMRELAY_BIN = os.path.abspath(a.bin)
    etcd = Etcd()
    relays = []
    try:
        for _ in range(a.relays):
            r = harness.Camrelay(extra_args=["-etcd", etcd.url, "-etcdPrefix", PREFIX, "-PublicIP", "127.0.0.1"])
            relays.append(r.start(timeout=20))
        time.sleep(2)
        nodes = {f"127.0.0.1:{r.api_port}" for r in relays}
        t0 = time.monotonic()
        batch = 1000
        for start in range(0, a.cameras, batch):
            body = {"list": [{"id": f"cam{i}", "rtspurl": "rtsp://127.0.0.1:9/none"}
                             for i in range(start, min(a.cameras, start + batch))]}
            status, _, _ = relays[0].request("POST", "/manage/addipc", body=body, timeout=60)
            assert status == 200, status
        print(f"register {a.cameras} cameras in batches of {batch}: {time.monotonic() - t0:.1f} s", flush=True)
        took = wait(lambda: owners_on(etcd, nodes) == a.cameras, 300)
        print(f"all claimed: {time.monotonic() - t0:.1f} s after the first request" if took is not None
              else "not all claimed within 300 s")
        time.sleep(5)
        m0, s0 = metrics(etcd), time.monotonic()
        time.sleep(20)
        m1, dt = metrics(etcd), time.monotonic() - s0
        for k in m0:
            print(f"steady {k}: {(m1[k] - m0[k]) / dt:.1f}/s", flush=True)
        body = json.dumps({"key": b64(PREFIX), "range_end": b64(prefix_end(PREFIX))}).encode()
        req = urllib.request.Request(etcd.url + "/v3/kv/range", data=body, method="POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            print(f"one read of the whole prefix: {len(r.read()) / 1e6:.1f} MB", flush=True)

        victim = relays[-1]
        victim.proc.kill()
        victim.proc.wait()
        survivors = nodes - {f"127.0.0.1:{victim.api_port}"}
        m0, s0 = metrics(etcd), time.monotonic()
        took = wait(lambda: owners_on(etcd, survivors) == a.cameras, 120)
        m1, dt = metrics(etcd), time.monotonic() - s0
        print(f"failover: every camera claimed by a survivor {took:.1f} s after the kill" if took is not None
              else "failover: not complete within 120 s")
        for k in ("etcd_mvcc_txn_total", "etcd_server_proposals_committed_total"):
            print(f"failover {k}: {(m1[k] - m0[k]) / dt:.1f}/s over {dt:.1f} s", flush=True)
    finally:
        for r in relays:
            r.stop()
        etcd.close()


if __name__ == "__main__":
    main()
