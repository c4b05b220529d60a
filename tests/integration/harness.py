"""Shared helpers for the end-to-end tests: free ports, the real camrelay
process with captured output, and small HTTP helpers."""
import atexit
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import media

CAMRELAY_BIN = os.environ.get("CAMRELAY_BIN", "")
# The service with a test stream provider for other protocols (tests/provider).
FILE_PROVIDER_BIN = os.environ.get("CAMRELAY_FILE_PROVIDER_BIN", "")


def free_ports(n):
    """n distinct TCP ports that are free on loopback right now."""
    socks, ports = [], []
    try:
        while len(ports) < n:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
            ports.append(s.getsockname()[1])
    finally:
        for s in socks:
            s.close()
    return ports


def free_port():
    return free_ports(1)[0]


def run_camrelay(args, timeout=10):
    """Runs camrelay to completion (for command lines that end it)."""
    return subprocess.run([CAMRELAY_BIN] + list(args), capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


# Work directories made here go when the tests end, unless
# CAMRELAY_KEEP_TMP is set (to read a run's logs afterwards).
_made_dirs = []


@atexit.register
def _remove_made_dirs():
    if not os.environ.get("CAMRELAY_KEEP_TMP"):
        for d in _made_dirs:
            shutil.rmtree(d, ignore_errors=True)


class Camrelay:
    """One running camrelay with its own free ports and output files."""

    def __init__(self, extra_args=(), workdir=None, api_port=None, command=None, env=None):
        """command: what runs in place of [CAMRELAY_BIN], the flags follow it;
        env: variables added to the relay's environment."""
        self.command = list(command) if command else [CAMRELAY_BIN]
        self.extra_env = dict(env or {})
        self.api_port, self.rtsp_port, self.flv_port, self.rtmp_port = free_ports(4)
        if api_port is not None:
            self.api_port = api_port
        if workdir is None:
            workdir = tempfile.mkdtemp(prefix="camrelay-")
            _made_dirs.append(workdir)
        self.workdir = workdir
        self.stdout_path = os.path.join(self.workdir, "stdout.txt")
        self.stderr_path = os.path.join(self.workdir, "stderr.txt")
        self.args = [
            "-APIPort", str(self.api_port),
            "-RtspPort", str(self.rtsp_port),
            "-FlvPort", str(self.flv_port),
            "-RtmpPort", str(self.rtmp_port),
        ] + list(extra_args)
        self.proc = None

    def start(self, wait=True, timeout=10.0):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # Under AddressSanitizer freed memory waits in a quarantine of up
            # to 256 MB, which memory-bound checks would take for growth.
            env = dict(os.environ)
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))
            env.update(self.extra_env)
            self.proc = subprocess.Popen(self.command + self.args, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, env=env)
        if wait:
            self.wait_api(timeout)
        return self

    def wait_api(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("camrelay exited with %s: %s" % (self.proc.returncode, self.stderr()))
            try:
                status, _, _ = self.request("GET", "/manage/keepalive", timeout=1)
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("camrelay API did not answer on port %d" % self.api_port)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)

    def wait_exit(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def connection(self, timeout=5):
        return http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, conn=None, timeout=5):
        """(status, headers dict with lower-case names, body bytes)."""
        own = conn is None
        c = conn or self.connection(timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            if own:
                c.close()


class CamrelayTestCase(unittest.TestCase):
    """Starts camrelay processes on demand and stops them after each test."""

    def setUp(self):
        if not CAMRELAY_BIN or not os.path.exists(CAMRELAY_BIN):
            self.fail("CAMRELAY_BIN does not name the built camrelay")

    def start_relay(self, extra_args=(), wait=True):
        relay = Camrelay(extra_args)
        self.addCleanup(relay.stop)
        return relay.start(wait=wait)


class PlayersTestCase(unittest.TestCase):
    """One relay per test (self.svc) whose SDP offers 127.0.0.1, and the
    processes the test puts in self.procs (players, pushers), stopped after
    it before the relay."""

    def setUp(self):
        self.svc = Camrelay(extra_args=["-PublicIP", "127.0.0.1"]).start()
        self.addCleanup(self.svc.stop)
        self.procs = []
        self.addCleanup(self.stop_procs)

    def stop_procs(self):
        for p in self.procs:
            media.stop(p)
