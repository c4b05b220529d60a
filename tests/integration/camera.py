#!/usr/bin/python3
"""A test IP camera: GStreamer's RTSP server with an H.264 test pattern.

    python3 camera.py --port P --mount /cam [--user U --password W [--auth basic]] [--udp-only]
                      [--audio aac|pcma|pcmu|opus|g726 [--audio-stops-after S]]

Serves rtsp://127.0.0.1:P/cam (Digest authentication when --user is given,
Basic alone with --auth basic) and prints "READY" on stdout once it
listens. With --audio the stream has a second track, a 440 Hz tone in
that codec; --audio-stops-after keeps the track announced but sends no
more of its packets after S seconds. Ends on SIGTERM or SIGINT.
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

ROLE = "camera-user"

# Stock encoders and payloaders, as cameras send their audio.
AUDIO = {
    "aac": "audio/x-raw,rate=44100,channels=2 ! avenc_aac ! rtpmp4gpay",
    "pcma": "audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay",
    "pcmu": "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay",
    "opus": "audio/x-raw,rate=48000,channels=1 ! opusenc ! rtpopuspay",
    # A codec the relay does not carry to FLV/RTMP viewers.
    "g726": "audio/x-raw,rate=8000,channels=1 ! avenc_g726 ! rtpg726pay",
}
# 20 ms buffers, as cameras packetize their audio.
AUDIO_RATE = {"aac": 44100, "pcma": 8000, "pcmu": 8000, "opus": 48000, "g726": 8000}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mount", default="/cam")
    p.add_argument("--user")
    p.add_argument("--password", default="")
    p.add_argument("--auth", choices=("digest", "basic"), default="digest")
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--kbps", type=int, default=300)
    p.add_argument("--audio", choices=sorted(AUDIO))
    p.add_argument("--audio-stops-after", type=float, default=0.0)
    p.add_argument("--udp-only", action="store_true",
                   help="serve RTP over UDP only (an interleaved SETUP is answered 461)")
    a = p.parse_args()
    if not a.mount.startswith("/"):
        a.mount = "/" + a.mount
    return a


def serve():
    """Says READY (the servers attached), then runs until SIGTERM or SIGINT."""
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print("READY", flush=True)
    loop.run()
    return 0


def main():
    a = parse_args()
    Gst.init(None)

    server = GstRtspServer.RTSPServer()
    server.set_address(a.address)
    server.set_service(str(a.port))

    factory = GstRtspServer.RTSPMediaFactory()
    audio = ""
    if a.audio:
        audio = (f" audiotestsrc is-live=true wave=sine freq=440 samplesperbuffer={AUDIO_RATE[a.audio] // 50} "
                 f"! audioconvert ! audioresample ! {AUDIO[a.audio].replace(' ! rtp', ' ! valve name=avalve ! rtp')}"
                 " name=pay1 pt=97")
    factory.set_launch(
        "( videotestsrc is-live=true pattern=ball "
        f"! video/x-raw,width={a.width},height={a.height},framerate={a.fps}/1 "
        f"! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=50 bitrate={a.kbps} "
        f"! rtph264pay name=pay0 pt=96 config-interval=1{audio} )"
    )
    factory.set_shared(True)
    if a.audio and a.audio_stops_after > 0:
        def configured(_factory, media):
            valve = media.get_element().get_by_name("avalve")

            def stop_audio():
                valve.set_property("drop", True)
                return False
            GLib.timeout_add(int(a.audio_stops_after * 1000), stop_audio)
        factory.connect("media-configure", configured)
    if a.udp_only:
        factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP)

    if a.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, ROLE)
        if a.auth == "basic":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(a.user, a.password), token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(a.user, a.password, token)
        server.set_auth(auth)
        perms = GstRtspServer.RTSPPermissions()
        perms.add_permission_for_role(ROLE, GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
        perms.add_permission_for_role(ROLE, GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
        factory.set_permissions(perms)

    server.get_mount_points().add_factory(a.mount, factory)
    if server.attach(None) == 0:
        print(f"cannot listen on {a.address}:{a.port}", file=sys.stderr)
        return 1

    return serve()


if __name__ == "__main__":
    sys.exit(main())
