#!/usr/bin/python3
"""Many test IP cameras in one process: GStreamer's RTSP server serving
/cam0 ... /cam<N-1> (H.264 test patterns, small and slow so that dozens
fit on a test machine), and counting the playing sessions of each camera.

    python3 multicam.py --port P --count N --stats-port S

Prints "READY" on stdout once it listens. GET http://127.0.0.1:S/sessions
answers {"/cam0": 1, ...}: the clients that sent PLAY for that path and
have neither torn it down nor closed. GET /max answers the highest count
each camera ever had. Ends on SIGTERM or SIGINT.
"""
import argparse
import http.server
import json
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gst, GstRtspServer  # noqa: E402

from camera import serve  # noqa: E402


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.playing = {}  # client (kept alive, so its wrapper stays the same) -> set of paths
        self.high = {}

    def count(self):
        with self.lock:
            out = {}
            for paths in self.playing.values():
                for p in paths:
                    out[p] = out.get(p, 0) + 1
            return out

    def play(self, client, path):
        with self.lock:
            self.playing.setdefault(client, set()).add(path)
            n = sum(1 for ps in self.playing.values() if path in ps)
            self.high[path] = max(self.high.get(path, 0), n)

    def stop(self, client, path=None):
        with self.lock:
            if path is None:
                self.playing.pop(client, None)
            elif client in self.playing:
                self.playing[client].discard(path)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--stats-port", type=int, required=True)
    a = p.parse_args()
    Gst.init(None)

    counter = Counter()
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(a.port))
    mounts = server.get_mount_points()
    for i in range(a.count):
        f = GstRtspServer.RTSPMediaFactory()
        f.set_launch(
            "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=160,height=120,framerate=10/1 "
            "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 bitrate=100 "
            "! rtph264pay name=pay0 pt=96 config-interval=1 )")
        f.set_shared(True)
        mounts.add_factory(f"/cam{i}", f)

    def on_play(client, ctx):
        counter.play(client, ctx.uri.abspath)

    def on_teardown(client, ctx):
        counter.stop(client, ctx.uri.abspath)

    def on_closed(client):
        counter.stop(client)

    def on_client(_server, client):
        client.connect("play-request", on_play)
        client.connect("teardown-request", on_teardown)
        client.connect("closed", on_closed)

    server.connect("client-connected", on_client)
    if server.attach(None) == 0:
        print(f"cannot listen on 127.0.0.1:{a.port}", file=sys.stderr)
        return 1

    class Stats(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = json.dumps(counter.count() if self.path == "/sessions" else dict(counter.high)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    stats = http.server.ThreadingHTTPServer(("127.0.0.1", a.stats_port), Stats)
    threading.Thread(target=stats.serve_forever, daemon=True).start()

    return serve()


if __name__ == "__main__":
    sys.exit(main())
