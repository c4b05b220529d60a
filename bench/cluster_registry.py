#!/usr/bin/python3
"""Cluster registry load: a local etcd, three relays in cluster mode and
10,000 cameras registered through one of them. The cameras' URLs point at a
closed loopback port, so the figures are the registry's own (claims, status
and membership traffic), not media.

    python3 bench/cluster_registry.py --bin build/camrelay [--bin other/camrelay ...]
        [--cameras 10000] [--relays 3] [--cpus 2,3/4,5/6,7]

Each --bin runs the whole scenario in turn, against an etcd of its own, so
that two builds are compared in one run. --cpus gives each relay its CPUs
(taskset), one group per relay separated by "/": a relay makes one loop per
CPU it may use, and users' machines have two.

Prints, per binary: registration time; time until every camera is claimed;
at steady state etcd's request and raft proposal rates (from its /metrics),
the bytes one watcher of the prefix receives, and the relays' connections to
etcd; the size of one read of the whole prefix; the time until a killed
relay's cameras are claimed by the survivors, and etcd's transactions and
proposals meanwhile (and while registering and claiming)."""
import argparse
import base64
import json
import os
import re
import socket
import sys
import threading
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


def owners_on(etcd, nodes):
    r = etcd.call("/v3/kv/range", {"key": b64(PREFIX + "owners/"), "range_end": b64(prefix_end(PREFIX + "owners/"))})
    return sum(1 for kv in r.get("kvs", []) if base64.b64decode(kv["value"]).decode() in nodes)


METRICS = ("etcd_mvcc_put_total", "etcd_mvcc_txn_total", "etcd_mvcc_range_total", "etcd_mvcc_delete_total",
           "etcd_server_proposals_committed_total")


def metrics(etcd):
    with urllib.request.urlopen(etcd.url + "/metrics", timeout=5) as r:
        text = r.read().decode()
    out = {}
    for name in METRICS + ("etcd_disk_wal_fsync_duration_seconds_sum", "etcd_disk_wal_fsync_duration_seconds_count"):
        m = re.search(rf"(?m)^{name} (\S+)$", text)
        out[name] = float(m.group(1)) if m else 0.0
    return out


def counts(m0, m1, names):
    return ", ".join(f"{k.replace('etcd_', '').replace('_total', '')} {m1[k] - m0[k]:.0f}" for k in names)


class WatchCounter:
    """One watcher of the whole prefix, as each relay has: counts the bytes
    of the gateway's answer stream."""

    def __init__(self, etcd):
        body = json.dumps({"create_request": {"key": b64(PREFIX), "range_end": b64(prefix_end(PREFIX))}})
        self.sock = socket.create_connection(("127.0.0.1", etcd.client_port), timeout=5)
        self.sock.sendall((f"POST /v3/watch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
        self.sock.settimeout(0.5)
        self.bytes, self.stop = 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            self.bytes += len(data)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def connections_to(port):
    """Established TCP connections to the loopback port, from /proc/net/tcp."""
    n = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[3] == "01" and int(parts[2].split(":")[1], 16) == port:
                n += 1
    return n


def wait(cond, timeout):
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if cond():
            return time.monotonic() - start
        time.sleep(0.2)
    return None


def rates(m0, m1, dt, names):
    return ", ".join(f"{k.replace('etcd_', '').replace('_total', '')} {(m1[k] - m0[k]) / dt:.1f}/s" for k in names)


def scenario(binary, cameras, nrelays, cpus):
    print(f"== {binary}: {cameras} cameras, {nrelays} relays" + (f", CPUs {'/'.join(cpus)}" if cpus else ""),
          flush=True)
    harness.CAMRELAY_BIN = os.path.abspath(binary)
    etcd = Etcd()
    relays = []
    try:
        for i in range(nrelays):
            command = ["taskset", "-c", cpus[i % len(cpus)], harness.CAMRELAY_BIN] if cpus else None
            r = harness.Camrelay(extra_args=["-etcd", etcd.url, "-etcdPrefix", PREFIX, "-PublicIP", "127.0.0.1"],
                                 command=command)
            relays.append(r.start(timeout=20))
        time.sleep(2)
        nodes = {f"127.0.0.1:{r.api_port}" for r in relays}
        m_start = metrics(etcd)
        t0 = time.monotonic()
        batch = 1000
        for start in range(0, cameras, batch):
            body = {"list": [{"id": f"cam{i}", "rtspurl": "rtsp://127.0.0.1:9/none"}
                             for i in range(start, min(cameras, start + batch))]}
            status, _, _ = relays[0].request("POST", "/manage/addipc", body=body, timeout=60)
            assert status == 200, status
        print(f"register in batches of {batch}: {time.monotonic() - t0:.1f} s", flush=True)
        took = wait(lambda: owners_on(etcd, nodes) == cameras, 600)
        print(f"all claimed: {time.monotonic() - t0:.1f} s after the first request" if took is not None
              else "not all claimed within 600 s", flush=True)
        # The first status of every camera, its pulls' first failures.
        time.sleep(10)
        m_settled = metrics(etcd)
        fsyncs = m_settled["etcd_disk_wal_fsync_duration_seconds_count"] - m_start[
            "etcd_disk_wal_fsync_duration_seconds_count"]
        fsync_ms = 1000 * (m_settled["etcd_disk_wal_fsync_duration_seconds_sum"] - m_start[
            "etcd_disk_wal_fsync_duration_seconds_sum"]) / max(1, fsyncs)
        print(f"register, claim and first status (until 10 s after all claimed): "
              f"{counts(m_start, m_settled, ('etcd_mvcc_txn_total', 'etcd_server_proposals_committed_total'))}; "
              f"etcd's WAL fsync {fsync_ms:.2f} ms on average", flush=True)
        watch = WatchCounter(etcd)
        m0, s0 = metrics(etcd), time.monotonic()
        conns = []
        for _ in range(20):
            time.sleep(1)
            conns.append(connections_to(etcd.client_port) - 1)  # not the bench's watcher
        m1, dt = metrics(etcd), time.monotonic() - s0
        watch.close()
        print(f"steady over {dt:.0f} s: {rates(m0, m1, dt, METRICS)}", flush=True)
        print(f"steady: one watcher of the prefix receives {watch.bytes / dt:.0f} B/s; relays' connections to etcd "
              f"{min(conns)}..{max(conns)}", flush=True)
        body = json.dumps({"key": b64(PREFIX), "range_end": b64(prefix_end(PREFIX))}).encode()
        req = urllib.request.Request(etcd.url + "/v3/kv/range", data=body, method="POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            print(f"one read of the whole prefix: {len(r.read()) / 1e6:.1f} MB", flush=True)

        victim = relays[-1]
        victim.proc.kill()
        victim.proc.wait()
        survivors = nodes - {f"127.0.0.1:{victim.api_port}"}
        m0, s0 = metrics(etcd), time.monotonic()
        took = wait(lambda: owners_on(etcd, survivors) == cameras, 300)
        m1, dt = metrics(etcd), time.monotonic() - s0
        print(f"failover: every camera claimed by a survivor {took:.1f} s after the kill" if took is not None
              else "failover: not complete within 300 s", flush=True)
        print(f"failover, over {dt:.1f} s: "
              f"{counts(m0, m1, ('etcd_mvcc_txn_total', 'etcd_server_proposals_committed_total'))}", flush=True)
    finally:
        for r in relays:
            r.stop()
        etcd.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", action="append", required=True)
    p.add_argument("--cameras", type=int, default=10000)
    p.add_argument("--relays", type=int, default=3)
    p.add_argument("--cpus", default="", help='CPU lists per relay for taskset, e.g. "2,3/4,5/6,7"')
    a = p.parse_args()
    cpus = [c for c in a.cpus.split("/") if c]
    for b in a.bin:
        scenario(b, a.cameras, a.relays, cpus)


if __name__ == "__main__":
    main()
