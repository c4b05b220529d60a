#!/usr/bin/python3
"""Fault soak of the real camrelay executable (not part of CI).

    python3 bench/soak.py --bin build-release/camrelay [--minutes 30] [--out soak-report]

Runs camrelay against GStreamer cameras that are killed and restarted,
cameras registered, replaced and deleted through the API in a loop, RTSP
(TCP and UDP), HTTP-FLV and RTMP viewers that play a few seconds and vanish
without a goodbye or stall without reading, a sender of random bytes to
every port, and hostile clients (idle connections and half requests on
every port, publishers without media, UDP players without keepalives,
cross-site API calls) that the relay must close or refuse in time. Samples
resident memory, descriptors and threads every 10 s.

Fails (exit 1) when the process dies, when a hostile client outlives its
deadline or a cross-site call is accepted, when a sampled resource keeps growing
after the warm-up, when the viewers of the healthy camera see a gap of more
than 3 s, or when, after everything is deleted and every viewer is gone,
cameras or pushers remain or the descriptor count is not back to its start.
"""
import argparse
import http.server
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import harness  # noqa: E402
import media  # noqa: E402

CAMERA = os.path.join(HERE, "..", "tests", "integration", "camera.py")
STALL_LIMIT = 3.0


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, key, n=1):
        with self.lock:
            self.values[key] = self.values.get(key, 0) + n

    def snapshot(self):
        with self.lock:
            return dict(self.values)


COUNT = Counters()
STOP = threading.Event()


def proc_stats(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return rss, fds, threads


class Camera:
    def __init__(self, port, mount="/cam"):
        self.port, self.mount, self.proc = port, mount, None

    def url(self):
        return f"rtsp://127.0.0.1:{self.port}{self.mount}"

    def start(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", CAMERA, "--port", str(self.port), "--mount", self.mount],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.proc.stdout.readline()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class CallbackServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


class CallbackHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        COUNT.add("callbacks")
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def api(relay, method, path, body=None):
    try:
        status, _, data = relay.request(method, path, body=body, timeout=10)
        return status, data
    except OSError:
        COUNT.add("api_errors")
        return 0, b""


# --- the healthy camera's long-lived viewers ------------------------------

class GapWatch:
    """Longest time without media seen by one long-lived viewer."""

    def __init__(self, name):
        self.name, self.last, self.worst, self.lock = name, None, 0.0, threading.Lock()

    def got(self):
        now = time.monotonic()
        with self.lock:
            if self.last is not None:
                self.worst = max(self.worst, now - self.last)
            self.last = now

    def check(self):
        with self.lock:
            if self.last is None:
                return 0.0
            return max(self.worst, time.monotonic() - self.last)


def read_media(s, watch):
    """Reads until the peer closes or the soak ends, noting each arrival."""
    s.settimeout(1)
    while not STOP.is_set():
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        if not data:
            return
        watch.got()


def rtsp_tcp_viewer(port, path, watch):
    """Plays over interleaved TCP and notes every packet; reconnects on loss."""
    while not STOP.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            url = f"rtsp://127.0.0.1:{port}{path}"

            def ask(req):
                s.sendall(req.encode())
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(4096)
                    if not chunk:
                        raise OSError("closed")
                    data += chunk
                head, _, rest = data.partition(b"\r\n\r\n")
                m = re.search(rb"Content-Length:\s*(\d+)", head, re.I)
                need = int(m.group(1)) if m else 0
                while len(rest) < need:
                    rest += s.recv(4096)
                return head.decode(errors="replace"), rest[:need]

            head, sdp = ask(f"DESCRIBE {url} RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n")
            if " 200 " not in head.split("\r\n")[0]:
                time.sleep(1)
                continue
            ctl = re.search(rb"a=control:(\S+)", sdp.split(b"m=video", 1)[-1])
            track = ctl.group(1).decode() if ctl else "streamid=0"
            setup_url = track if track.startswith("rtsp://") else f"{url}/{track}"
            head, _ = ask(f"SETUP {setup_url} RTSP/1.0\r\nCSeq: 2\r\n"
                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")
            sess = re.search(r"Session:\s*([^;\r\n]+)", head).group(1)
            s.sendall(f"PLAY {url} RTSP/1.0\r\nCSeq: 3\r\nSession: {sess}\r\n\r\n".encode())
            read_media(s, watch)
        except (OSError, AttributeError):
            time.sleep(0.5)
        finally:
            try:
                s.close()
            except Exception:
                pass


def flv_viewer(port, path, watch):
    while not STOP.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            read_media(s, watch)
            s.close()
        except OSError:
            time.sleep(0.5)


# --- churn ----------------------------------------------------------------

def camera_killer(cams):
    while not STOP.is_set():
        cam = random.choice(cams)
        cam.kill()
        COUNT.add("camera_kills")
        STOP.wait(random.uniform(1, 4))
        cam.start()
        COUNT.add("camera_restarts")
        STOP.wait(random.uniform(2, 6))


def api_churn(relay, flaky):
    n = 0
    while not STOP.is_set():
        n += 1
        cid = f"churn{n % 20}"
        url = random.choice([c.url() for c in flaky] + ["rtsp://127.0.0.1:1/bad"])
        api(relay, "POST", "/manage/addipc", {"list": [{"id": cid, "rtspurl": url}]})
        COUNT.add("api_add")
        if random.random() < 0.5:
            api(relay, "POST", "/manage/addipc", {"list": [{"id": cid, "rtspurl": random.choice(flaky).url()}]})
            COUNT.add("api_replace")
        api(relay, "GET", "/manage/queryipc")
        if random.random() < 0.6:
            api(relay, "POST", "/manage/delipc", {"list": [f"churn{random.randrange(20)}"]})
            COUNT.add("api_delete")
        STOP.wait(random.uniform(0.2, 1.0))


def run_briefly(cmd, seconds, key):
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    STOP.wait(seconds)
    p.kill()  # vanish without a goodbye
    p.wait()
    COUNT.add(key)


def viewer_churn(relay, paths):
    ff = [media.FFMPEG, "-hide_banner", "-loglevel", "quiet"]
    while not STOP.is_set():
        path = random.choice(paths)
        kind = random.choice(["rtsp_tcp", "rtsp_udp", "flv", "rtmp", "stall_rtsp", "stall_flv"])
        secs = random.uniform(2, 5)
        if kind in ("rtsp_tcp", "rtsp_udp"):
            t = kind.split("_")[1]
            run_briefly(ff + ["-rtsp_transport", t, "-i", f"rtsp://127.0.0.1:{relay.rtsp_port}{path}",
                              "-f", "null", "-"], secs, "viewers_" + kind)
        elif kind == "flv":
            run_briefly(ff + ["-i", f"http://127.0.0.1:{relay.flv_port}{path}.flv", "-f", "null", "-"], secs,
                        "viewers_flv")
        elif kind == "rtmp":
            run_briefly(ff + ["-i", f"rtmp://127.0.0.1:{relay.rtmp_port}/live{path}", "-f", "null", "-"], secs,
                        "viewers_rtmp")
        else:
            threading.Thread(target=staller, args=(relay, path, kind), daemon=True).start()
        STOP.wait(0.3)


def staller(relay, path, kind):
    """Asks for the stream and never reads; leaves after up to a minute."""
    try:
        if kind == "stall_flv":
            s = socket.create_connection(("127.0.0.1", relay.flv_port), timeout=5)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(f"GET {path}.flv HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        else:
            s = socket.create_connection(("127.0.0.1", relay.rtsp_port), timeout=5)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            url = f"rtsp://127.0.0.1:{relay.rtsp_port}{path}"
            s.sendall(f"SETUP {url}/streamid=0 RTSP/1.0\r\nCSeq: 1\r\n"
                      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n".encode())
            time.sleep(0.5)
            head = s.recv(4096).decode(errors="replace")
            m = re.search(r"Session:\s*([^;\r\n]+)", head)
            if m:
                s.sendall(f"PLAY {url} RTSP/1.0\r\nCSeq: 2\r\nSession: {m.group(1)}\r\n\r\n".encode())
        COUNT.add("viewers_" + kind)
        STOP.wait(random.uniform(10, 60))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    except OSError:
        pass


def relay_udp_ports(pid, udp_range):
    """The UDP ports in udp_range that the relay's own sockets are bound to."""
    try:
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        ports = set()
        for table in ("/proc/net/udp", "/proc/net/udp6"):
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    port = int(cols[1].rsplit(":", 1)[1], 16)
                    if cols[9] in inodes and udp_range[0] <= port < udp_range[1]:
                        ports.add(port)
        return sorted(ports)
    except OSError:
        return []


def garbage(relay, udp_range):
    ports = [relay.rtsp_port, relay.flv_port, relay.rtmp_port, relay.api_port]
    while not STOP.is_set():
        for p in ports:
            try:
                s = socket.create_connection(("127.0.0.1", p), timeout=2)
                s.sendall(os.urandom(random.randrange(1, 8192)))
                s.close()
                COUNT.add("garbage_tcp")
            except OSError:
                pass
        # Only the relay's own UDP sockets: other programs' ports are left alone.
        bound = relay_udp_ports(relay.proc.pid, udp_range)
        if bound:
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for _ in range(20):
                u.sendto(os.urandom(random.randrange(1, 1500)), ("127.0.0.1", random.choice(bound)))
                COUNT.add("garbage_udp")
            u.close()
        STOP.wait(0.5)


HOSTILE_SDP = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=hostile\r\nt=0 0\r\n"
               "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n")
# Every deadline (10 s to a whole request, 60 s idle between requests or for
# a UDP player without keepalives, 30 s for a publisher without media) has
# passed by then.
HOSTILE_OUTLIVE = 90


def hostile(relay):
    """Clients that hold descriptors without using them: connections that
    send nothing or half a request on every port, publishers that announce
    and record but send no media, UDP players that never keep alive, and
    cross-site API calls. Each must be closed (or refused) by the relay."""
    base = f"rtsp://127.0.0.1:{relay.rtsp_port}"
    held = []  # (opened at, socket, what)

    def rtsp_script(sock, requests):
        f = sock.makefile("rb")
        for i, (method, url, extra) in enumerate(requests, 1):
            body = HOSTILE_SDP if method == "ANNOUNCE" else ""
            head = f"{method} {url} RTSP/1.0\r\nCSeq: {i}\r\n{extra}"
            if body:
                head += f"Content-Type: application/sdp\r\nContent-Length: {len(body)}\r\n"
            sock.sendall((head + "\r\n" + body).encode())
            line = f.readline()
            if not line or b" 200 " not in line:
                return False
            length = 0
            while True:
                h = f.readline()
                if not h or h in (b"\r\n", b"\n"):
                    break
                if h.lower().startswith(b"content-length:"):
                    length = int(h.split(b":", 1)[1])
            if length:
                f.read(length)
        return True

    n = 0
    while not STOP.is_set():
        n += 1
        try:
            for port, first in ((relay.flv_port, b""), (relay.flv_port, b"GET /rtsp_healthy.flv HTTP/1.1\r\n"),
                                (relay.api_port, b"POST /manage/delipc HTTP/1.1\r\n"), (relay.rtmp_port, b"\x03"),
                                (relay.rtsp_port, b""), (relay.rtsp_port, b"OPTIONS * RTSP/1.0\r\n")):
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                if first:
                    s.sendall(first)
                held.append((time.monotonic(), s, f"port {port}"))
                COUNT.add("hostile_idle")
            s = socket.create_connection(("127.0.0.1", relay.rtsp_port), timeout=5)
            url = f"{base}/hostile/silent{n}"
            if rtsp_script(s, [("ANNOUNCE", url, ""),
                               ("SETUP", url + "/streamid=0", "Transport: RTP/AVP;unicast;client_port=9-10\r\n"),
                               ("RECORD", url, "")]):
                held.append((time.monotonic(), s, "silent publisher"))
                COUNT.add("hostile_silent_publisher")
            else:
                s.close()
            s = socket.create_connection(("127.0.0.1", relay.rtsp_port), timeout=5)
            url = f"{base}/rtsp_healthy"
            if rtsp_script(s, [("DESCRIBE", url, ""),
                               ("SETUP", url + "/streamid=0", "Transport: RTP/AVP;unicast;client_port=9-10\r\n"),
                               ("PLAY", url, "")]):
                held.append((time.monotonic(), s, "udp player without keepalives"))
                COUNT.add("hostile_gone_player")
            else:
                s.close()
            status, _, _ = relay.request("POST", "/manage/delipc", body='{"list":["*"]}',
                                         headers={"Content-Type": "text/plain"}, timeout=10)
            COUNT.add("hostile_cross_site_accepted" if status == 200 else "hostile_cross_site_refused")
        except OSError:
            COUNT.add("hostile_errors")
        now = time.monotonic()
        keep = []
        for opened, s, what in held:
            try:
                s.setblocking(False)
                data = s.recv(65536)
                gone = data == b""
                while data:
                    data = s.recv(65536)
                    gone = data == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                s.close()
            elif now - opened > HOSTILE_OUTLIVE:
                COUNT.add("hostile_outlived")
                print(f"hostile client outlived its deadline: {what}", flush=True)
                s.close()
            else:
                keep.append((opened, s, what))
        held = keep
        STOP.wait(5)
    for _, s, _ in held:
        s.close()


# --- verdicts --------------------------------------------------------------

def grows(series, slack):
    """True when the later half keeps climbing past the earlier half."""
    if len(series) < 6:
        return False
    half = len(series) // 2
    first, second = series[:half], series[half:]
    third = len(second) // 2
    return max(second) > max(first) + slack and min(second[third:]) > max(first) + slack / 2


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--warmup", type=float, default=3, help="minutes before growth is judged")
    ap.add_argument("--out", default="soak-report")
    a = ap.parse_args()
    harness.CAMRELAY_BIN = os.path.abspath(a.bin)
    os.makedirs(a.out, exist_ok=True)

    cb = CallbackServer(("127.0.0.1", 0), CallbackHandler)
    threading.Thread(target=cb.serve_forever, daemon=True).start()
    udp_lo = random.randrange(42000, 50000, 2)
    udp_range = (udp_lo, udp_lo + 400)
    relay = harness.Camrelay(["-c", f"http://127.0.0.1:{cb.server_address[1]}/status",
                              "-UDPPortMin", str(udp_range[0]), "-UDPPortMax", str(udp_range[1])],
                             workdir=os.path.abspath(a.out))
    healthy = Camera(harness.free_port())
    flaky = [Camera(harness.free_port()) for _ in range(2)]
    for c in [healthy] + flaky:
        c.start()
    relay.start()
    pid = relay.proc.pid
    time.sleep(1)
    start_stats = proc_stats(pid)

    api(relay, "POST", "/manage/addipc", {"list": [{"id": "healthy", "rtspurl": healthy.url()}] +
                                          [{"id": f"flaky{i}", "rtspurl": c.url()} for i, c in enumerate(flaky)]})
    if not media.wait_until(lambda: b'"online":true' in api(relay, "GET", "/manage/queryipc?id=healthy")[1], 30):
        print("healthy camera never came online", file=sys.stderr)
        return 1

    watches = [GapWatch("rtsp_tcp"), GapWatch("http_flv")]
    threads = [
        threading.Thread(target=rtsp_tcp_viewer, args=(relay.rtsp_port, "/rtsp_healthy", watches[0])),
        threading.Thread(target=flv_viewer, args=(relay.flv_port, "/rtsp_healthy.flv", watches[1])),
        threading.Thread(target=camera_killer, args=(flaky,)),
        threading.Thread(target=api_churn, args=(relay, flaky)),
        threading.Thread(target=viewer_churn, args=(relay, ["/rtsp_healthy", "/rtsp_flaky0", "/rtsp_flaky1"])),
        threading.Thread(target=viewer_churn, args=(relay, ["/rtsp_healthy", "/rtsp_flaky0"])),
        threading.Thread(target=garbage, args=(relay, udp_range)),
        threading.Thread(target=hostile, args=(relay,)),
    ]
    for t in threads:
        t.daemon = True
        t.start()

    samples, failures = [], []
    t0 = time.monotonic()
    end = t0 + a.minutes * 60
    with open(os.path.join(a.out, "samples.csv"), "w") as csv:
        csv.write("seconds,rss_kb,fds,threads\n")
        while time.monotonic() < end:
            time.sleep(10)
            if relay.proc.poll() is not None:
                failures.append(f"camrelay died with status {relay.proc.returncode}")
                break
            st = proc_stats(pid)
            samples.append((time.monotonic() - t0,) + st)
            csv.write("%d,%d,%d,%d\n" % samples[-1])
            csv.flush()
            print("t=%5ds rss=%6d KB fds=%4d threads=%3d gaps(s): %s" %
                  (samples[-1] + (", ".join("%s %.1f" % (w.name, w.check()) for w in watches),)), flush=True)

    STOP.set()
    worst = {w.name: w.check() for w in watches}
    for name, gap in worst.items():
        if gap > STALL_LIMIT:
            failures.append(f"{name} viewer of the healthy camera saw a gap of {gap:.1f} s")
    judged = [s for s in samples if s[0] > a.warmup * 60]
    for idx, name, slack in ((1, "resident memory (KB)", 16384), (2, "descriptors", 32), (3, "threads", 2)):
        if grows([s[idx] for s in judged], slack):
            failures.append(f"{name} keeps growing: {[s[idx] for s in judged][::6]}")

    faults = COUNT.snapshot()
    if faults.get("hostile_outlived"):
        failures.append(f"{faults['hostile_outlived']} idle or silent clients outlived their deadlines")
    if faults.get("hostile_cross_site_accepted"):
        failures.append(f"{faults['hostile_cross_site_accepted']} cross-site API calls were accepted")

    # Everything gone: the service must hold what it held at the start.
    for t in threads:
        t.join(timeout=90)
    final = None
    if relay.proc.poll() is None:
        api(relay, "POST", "/manage/delipc", {"list": ["*"]})
        time.sleep(40)  # stalled viewers' idle limit passes
        final = proc_stats(pid)
        count = json.loads(api(relay, "GET", "/manage/keepalive")[1] or b"{}").get("ipc_num")
        if count != 0:
            failures.append(f"{count} cameras still registered")
        sizes = re.findall(r"now pusher size\[(\d+)\]", relay.stdout())
        if sizes and sizes[-1] != "0":
            failures.append(f"pusher registry holds {sizes[-1]} after everything was deleted")
        if final[1] > start_stats[1]:
            failures.append(f"descriptors {final[1]} at the end, {start_stats[1]} at the start")

    report = {
        "minutes": round((samples[-1][0] if samples else 0) / 60, 1),
        "faults": COUNT.snapshot(),
        "start": dict(zip(("rss_kb", "fds", "threads"), start_stats)),
        "peak": {"rss_kb": max((s[1] for s in samples), default=0), "fds": max((s[2] for s in samples), default=0),
                 "threads": max((s[3] for s in samples), default=0)},
        "final": dict(zip(("rss_kb", "fds", "threads"), final)) if final else None,
        "worst_gap_s": {k: round(v, 2) for k, v in worst.items()},
        "failures": failures,
    }
    with open(os.path.join(a.out, "report.json"), "w") as f:
        json.dump(report, f, indent=2)
    print(json.dumps(report, indent=2))

    relay.stop()
    for c in flaky + [healthy]:
        c.kill()
    cb.shutdown()
    return 1 if failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGINT, lambda *_: STOP.set())
    sys.exit(main())
