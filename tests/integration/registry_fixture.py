"""Peers for the registry tests: many stock cameras in one GStreamer
process that counts their playing sessions (multicam.py), and a real etcd
on loopback ports with a temporary data directory."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"


class MultiCamera:
    def __init__(self, count):
        self.port, self.stats_port = harness.free_ports(2)
        self.count = count
        self.proc = subprocess.Popen(
            [SYSTEM_PYTHON, os.path.join(HERE, "multicam.py"), "--port", str(self.port), "--count", str(count),
             "--stats-port", str(self.stats_port)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if "READY" not in self.proc.stdout.readline():
            raise RuntimeError("multicam did not start")

    def url(self, i):
        return f"rtsp://127.0.0.1:{self.port}/cam{i}"

    def _get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.stats_port}{path}", timeout=5) as r:
            return json.loads(r.read())

    def sessions(self):
        """{"/camI": playing sessions} (cameras with none are absent)."""
        return self._get("/sessions")

    def highest(self):
        """The highest number of sessions each camera ever had at once."""
        return self._get("/max")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class Etcd:
    """One etcd member on loopback; stop() and start() keep its data."""

    def __init__(self):
        self.client_port, self.peer_port = harness.free_ports(2)
        self.dir = tempfile.mkdtemp(prefix="camrelay-etcd-")
        self.proc = None
        self.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.client_port}"

    def start(self):
        log = open(os.path.join(self.dir, "etcd.log"), "ab")
        self.proc = subprocess.Popen(
            ["etcd", "--name", "t", "--data-dir", os.path.join(self.dir, "data"),
             "--listen-client-urls", self.url, "--advertise-client-urls", self.url,
             "--listen-peer-urls", f"http://127.0.0.1:{self.peer_port}",
             "--initial-advertise-peer-urls", f"http://127.0.0.1:{self.peer_port}",
             "--initial-cluster", f"t=http://127.0.0.1:{self.peer_port}"],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                self.call("/v3/kv/range", {"key": "AA=="})
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("etcd did not start")

    def call(self, path, body):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
