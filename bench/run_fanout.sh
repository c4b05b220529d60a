#!/usr/bin/env bash
# RTSP fan-out benchmark, end to end on loopback: one ffmpeg sender pushing
# a recorded 2 Mbit/s H.264 stream, N interleaved players (fanout_load), for
# camrelay and for the minimal relay (fanout_baseline, per packet and merged).
#
#   bench/run_fanout.sh [N ...]            default N: 1 100 500 1000 2000
#   env: BUILD=build WINDOW=20 SERVERS="camrelay per-packet merged"
#        CAMRELAY_BIN=$BUILD/camrelay (another build to compare with)
#
# Builds nothing: expects a RelWithDebInfo build in $BUILD
#   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && ninja -C build -j2
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
WINDOW=${WINDOW:-20}
SERVERS=${SERVERS:-"camrelay per-packet merged"}
CAMRELAY_BIN=${CAMRELAY_BIN:-$BUILD/camrelay}
COUNTS=("$@")
((${#COUNTS[@]})) || COUNTS=(1 100 500 1000 2000)
WORK=/tmp/camrelay-fanout
MEDIA=$WORK/h264-2m-720p25.mp4
mkdir -p "$WORK"

for bin in "$CAMRELAY_BIN" "$BUILD/bench/fanout_load" "$BUILD/bench/fanout_baseline"; do
  [ -x "$bin" ] || { echo "missing $bin (build first)" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= 4200)) || { echo "need at least 4200 descriptors, have $(ulimit -n)" >&2; exit 1; }

PIDS=()
stop_pid() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
  PIDS=()
}
trap cleanup EXIT INT TERM

# Recorded once: testsrc2 720p25, 2 Mbit/s, key frame every 2 s, 30 s.
if [ ! -s "$MEDIA" ]; then
  echo "recording $MEDIA" >&2
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 30 \
    -c:v libx264 -pix_fmt yuv420p -b:v 2M -maxrate 2M -bufsize 2M -g 50 -an "$MEDIA"
fi

# The stream's rate on the wire: each NAL unit in RTP packets of at most
# 1200 bytes (FU-A above that), plus 4 bytes of interleaved framing each.
BPS=$(ffprobe -v error -select_streams v:0 -show_entries packet=size,duration_time -of compact=p=0 "$MEDIA" |
  awk -F'|' '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
             bytes += f["size"] + int((f["size"] + 1185) / 1186) * 18; dur += f["duration_time"] }
           END { printf "%.0f", bytes * 8 / dur }')
echo "stream: $MEDIA, $(awk -v b="$BPS" 'BEGIN { printf "%.3f", b / 1e6 }') Mbit/s on the wire" >&2

free_ports() {
  /usr/bin/python3 -c '
import socket
socks = [socket.socket() for _ in range(int(__import__("sys").argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}

# Waits until the path answers DESCRIBE with 200.
wait_published() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import socket, sys, time
port, path = int(sys.argv[1]), sys.argv[2]
deadline = time.time() + 20
while time.time() < deadline:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(f"DESCRIBE rtsp://127.0.0.1:{port}{path} RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
            if s.recv(4096).startswith(b"RTSP/1.0 200"):
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.2)
sys.exit(1)
EOF
}

RESULTS=$WORK/results.txt
: >"$RESULTS"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for server in $SERVERS; do
  for n in "${COUNTS[@]}"; do
    read -r rtsp api flv rtmp <<<"$(free_ports 4)"
    log=$WORK/$server-$n.log
    case $server in
      camrelay) "$CAMRELAY_BIN" -RtspPort "$rtsp" -APIPort "$api" -FlvPort "$flv" -RtmpPort "$rtmp" >"$log" 2>&1 & ;;
      per-packet|merged) "$BUILD/bench/fanout_baseline" "$rtsp" "--$server" >"$log" 2>&1 & ;;
      *) echo "unknown server $server" >&2; exit 1 ;;
    esac
    spid=$!
    PIDS+=("$spid")
    sleep 0.5
    ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$MEDIA" -c copy -f rtsp -rtsp_transport tcp \
      -pkt_size 1200 "rtsp://127.0.0.1:$rtsp/live/test" >"$WORK/sender-$server-$n.log" 2>&1 </dev/null &
    fpid=$!
    PIDS+=("$fpid")
    if ! wait_published "$rtsp" /live/test; then
      echo "$server N=$n: stream not published (see $log)" >&2
      cleanup
      continue
    fi
    sleep 3  # a full GOP in the cache
    line=$("$BUILD/bench/fanout_load" 127.0.0.1 "$rtsp" /live/test "$n" "$WINDOW" "$spid" "$BPS")
    echo "server=$server $line" | tee -a "$RESULTS" >&2
    cleanup
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

awk '
  function v(k,   i, kv) { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } return "-" }
  BEGIN {
    printf "| %-10s | %5s | %9s | %9s | %8s | %8s | %8s | %9s | %8s | %12s |\n", "server", "N", "CPU-s/GB",
      "agg Mb/s", "min Mb/s", "RSS MB", "KB/plr", "full rate", "playing", "key ms p50/p95/max"
    print "|------------|-------|-----------|-----------|----------|----------|----------|-----------|----------|--------------------|"
  }
  {
    printf "| %-10s | %5s | %9s | %9s | %8s | %8s | %8s | %8s%% | %8s | %s/%s/%s |\n", v("server"), v("N"),
      v("cpu_s_per_GB"), v("agg_Mbps"), v("min_Mbps"), v("rss_MB"), v("KB_per_player"), v("full_rate_pct"),
      v("playing"), v("key_ms_p50"), v("key_ms_p95"), v("key_ms_max")
  }' "$RESULTS"
