"""ffmpeg / ffprobe / GStreamer helpers shared by the end-to-end tests."""
import os
import shutil
import signal
import subprocess
import time

FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
FFPROBE = shutil.which("ffprobe") or "/usr/bin/ffprobe"
GST_LAUNCH = shutil.which("gst-launch-1.0") or "/usr/bin/gst-launch-1.0"


def start_pusher(url, seconds=60, gop=50, fps=25, size="320x240", log_path=None, extra=(), transport="tcp"):
    """ffmpeg pushes an H.264 test pattern with ANNOUNCE/RECORD (RTP
    interleaved, or over UDP with transport="udp")."""
    cmd = [FFMPEG, "-hide_banner", "-loglevel", "warning", "-re",
           "-f", "lavfi", "-i", f"testsrc=size={size}:rate={fps}",
           "-t", str(seconds),
           "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
           "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0",
           "-pix_fmt", "yuv420p", *extra,
           "-f", "rtsp", "-rtsp_transport", transport, url]
    out = open(log_path, "wb") if log_path else subprocess.DEVNULL
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


def stop(proc, timeout=5, sig=signal.SIGINT):
    """Ends proc with `sig`, killed when it does not exit within `timeout`."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def probe_packets(url, count=30, timeout=20, transport="tcp"):
    """Flags and sizes of the first `count` video packets a player receives.

    Returns (returncode, [(flags, size)...], stderr)."""
    cmd = [FFPROBE, "-hide_banner", "-loglevel", "error", "-rtsp_transport", transport,
           "-select_streams", "v:0", "-show_entries", "packet=flags,size",
           "-read_intervals", f"%+#{count}", "-of", "csv=p=0", url]
    try:
        p = subprocess.run(cmd, capture_output=True, timeout=timeout, text=True)
    except subprocess.TimeoutExpired as e:
        return -1, [], str(e)
    rows = []
    for line in p.stdout.splitlines():
        parts = line.strip().split(",")
        if len(parts) >= 2:
            rows.append((parts[1], parts[0]))
    return p.returncode, rows, p.stderr


def decode(url, seconds=3, timeout=30, transport="tcp"):
    """Plays `seconds` of the stream with ffmpeg into the null muxer (an
    RTSP, HTTP-FLV or RTMP URL; `transport` is RTSP's).

    Returns (returncode, number of decoded video frames, stderr)."""
    over = ["-rtsp_transport", transport] if url.startswith("rtsp") else []
    cmd = [FFMPEG, "-hide_banner", "-nostats", "-loglevel", "info", *over,
           "-i", url, "-t", str(seconds), "-an", "-f", "null", "-"]
    try:
        p = subprocess.run(cmd, capture_output=True, timeout=timeout, text=True, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return -1, 0, str(e)
    frames = 0
    for line in p.stderr.splitlines():
        if "frame=" in line:
            try:
                frames = int(line.split("frame=")[1].split()[0])
            except (ValueError, IndexError):
                pass
    return p.returncode, frames, p.stderr


def start_player(url, seconds=30, transport="tcp"):
    """A long-running ffmpeg player decoding into the null muxer."""
    cmd = [FFMPEG, "-hide_banner", "-nostats", "-loglevel", "error", "-rtsp_transport", transport,
           "-i", url, "-t", str(seconds), "-an", "-f", "null", "-"]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def gst_play(url, buffers=30, timeout=30, protocols="tcp"):
    """GStreamer's rtspsrc plays `buffers` decoded frames, then stops."""
    cmd = [GST_LAUNCH, "-q", "rtspsrc", f"location={url}", f"protocols={protocols}", "latency=0", "!",
           "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!",
           "identity", f"eos-after={buffers}", "!", "fakesink"]
    try:
        p = subprocess.run(cmd, capture_output=True, timeout=timeout, text=True, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return -1, str(e)
    return p.returncode, p.stderr + p.stdout


def wait_until(cond, timeout=15.0, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def rtsp_exchange(host, port, requests, timeout=5.0):
    """Sends raw RTSP requests one by one on one connection; returns the
    status codes of the answers (None once the server closed)."""
    import socket
    codes = []
    with socket.create_connection((host, port), timeout=timeout) as s:
        f = s.makefile("rb")
        for req in requests:
            s.sendall(req.encode())
            line = f.readline()
            if not line:
                codes.append(None)
                break
            codes.append(int(line.split()[1]))
            length = 0
            while True:
                h = f.readline()
                if not h or h in (b"\r\n", b"\n"):
                    break
                if h.lower().startswith(b"content-length:"):
                    length = int(h.split(b":", 1)[1])
            if length:
                f.read(length)
    return codes
