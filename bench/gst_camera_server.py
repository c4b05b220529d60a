#!/usr/bin/python3
"""A stock GStreamer RTSP server standing in for a fleet of cameras: one
shared live H.264 stream (videotestsrc snow, x264 at the given bit rate)
served to every client at rtsp://127.0.0.1:PORT/cam.

    gst_camera_server.py PORT [KBPS [SIZE]]      SIZE e.g. 640x360
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    port = sys.argv[1]
    kbps = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    w, h = (sys.argv[3] if len(sys.argv) > 3 else "640x360").split("x")
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    server.set_backlog(4096)  # hundreds of cameras connect at once
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        f"( videotestsrc pattern=snow is-live=true ! video/x-raw,width={w},height={h},framerate=25/1 "
        f"! x264enc bitrate={kbps} tune=zerolatency speed-preset=ultrafast key-int-max=50 "
        f"! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1 )")
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    server.get_mount_points().add_factory("/cam", factory)
    if server.attach(None) == 0:
        sys.exit("cannot listen on port " + port)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
