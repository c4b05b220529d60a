#!/usr/bin/env bash
# RTSP fan-out benchmark, end to end on loopback: one ffmpeg sender pushing
# a recorded 2 Mbit/s H.264 stream, N interleaved players (fanout_load), for
# camrelay and for the minimal relay (fanout_baseline, per packet and merged).
#
#   bench/run_fanout.sh [N ...]            default N: 1 100 500 1000 2000
#   env: BUILD=build WINDOW=20 SERVERS="camrelay per-packet merged"
#        CAMRELAY_BIN=$BUILD/camrelay (another build to compare with)
#
# Ingest mode: N cameras registered with camrelay, beside the minimal
# reader (ingest_baseline) of the same N streams, prompt and with 50 ms of
# piling up between polls. The cameras come from a stock GStreamer RTSP
# server (gst: one shared live stream, videotestsrc snow, x264 at
# 2000 kbit/s) and from the project's bench camera (bench: a recorded
# 720p25 2 Mbit/s file looped, each session at its own phase, one RTP
# packet per write); the stock server does not keep up beyond a few hundred
# sessions, so it serves only counts up to GST_MAX.
#
#   bench/run_fanout.sh ingest [N ...]     default N: 100 500 1000
#   env: INGEST_SERVERS="camrelay prompt pile" CAMERAS="gst bench" GST_MAX=100
#        RUNS=1 WINDOW=20
#        reader "before": another build of camrelay, BEFORE_BIN (a profile
#        of the tree before a change, in the same run)
#        RELAY_CPUS=0,1 CAMERA_CPUS=2-5 BASELINE_CPUS=6 (taskset lists; the
#        latency mode pins the relay alike and its sender and viewers to
#        LOAD_CPUS=2-9; empty: unpinned)
#   The relay's lines also carry the time from the addipc's answer to the
#   last camera online (online_s) and its memory as glibc and the kernel
#   see it (see memory_split).
#        PROFILE=1: each reader's window is also recorded with perf (call
#        graphs, 499 Hz of PERF_EVENT=cpu-clock, which needs no hardware
#        counters; PERF_CALLGRAPH=dwarf where the build keeps no frame
#        pointers) to $WORK/perf-ingest-CAMERA-READER-N.data
#
# Ingest soak: one camrelay, N bench cameras (default 1000) in one addipc;
# the time until all are online, then the relay's RSS and CPU every
# SOAK_EVERY (10) seconds for SOAK_S (600) seconds after SOAK_WARM (20), and
# first, last and largest RSS.
#
#   bench/run_fanout.sh ingest-soak [N]
#
# HTTP-FLV mode: one camrelay and the same sender; for each N, first N RTSP
# players (fanout_load), then N HTTP-FLV viewers of /test.flv (the FLV
# side names a stream by its last path segment, so it is published at /test)
# (flv_load), one after the other against the same process.
#
#   bench/run_fanout.sh flv [N ...]        default N: 100 500 1000
#
# WebSocket-FLV mode: as the HTTP-FLV mode, but for each N first N HTTP-FLV
# viewers (flv_load) and then N WebSocket-FLV viewers of the same stream
# (ws_load), against the same process, and the cost per delivered GB of
# the second over the first.
#
#   bench/run_fanout.sh ws [N ...]         default N: 100 500 1000
#
# RTMP play mode: for each N, N RTSP players (fanout_load) and then, on a
# fresh camrelay, N RTMP players (rtmp_load) of the same recorded stream,
# pushed by ffmpeg over RTSP with its parameter sets in band before each key
# frame (as cameras send them; RTMP players need them). The file's parameter
# sets are in MP4 form: they go to Annex B before being put in band, or the
# key frames would start with bytes no decoder can read.
#
#   bench/run_fanout.sh rtmp [N ...]       default N: 100 500 1000
#   env: WINDOW=20
#
# UDP player mode: for each N, camrelay with N interleaved players, then a
# fresh camrelay with N players over UDP (fanout_load with FANOUT_UDP=1),
# the same stream and window; full rate also means no sequence gap. Where
# perf works (PROFILE=0 turns it off), each window is also profiled, and
# the table splits the server's CPU time: "rx %" is the players' receive
# path that loopback runs inside the server's sends (see rx_split), "send
# s/GB" the cost per GB without it, i.e. the relay's own share.
#
#   bench/run_fanout.sh udp [N ...]        default N: 100 500 1000
#   env: STEER_RX=1 (root) pins camrelay to CPU 0 and steers loopback's
#        receive path (RPS on lo) to the last CPU, for both transports:
#        the players' kernel work, and the TCP ACKs and camera input, leave
#        the relay's CPU time, as on a real network. One CPU then takes
#        what the players' hosts would, so its input backlog is raised to
#        16384 packets (netdev_max_backlog); both are put back at exit, and
#        the packets that CPU still dropped are printed.
#
# Latency mode: what each output adds to a picture's delay. For each N and
# each output (RTSP over TCP and over UDP, HTTP-FLV, RTMP, WebSocket-FLV
# where bench/ws_load is built), a fresh camrelay, one latency_sender
# publishing stamped 2 Mbit/s pictures over RTSP/TCP, and N viewers of that
# output, which report the delay from the sender's write of a picture to
# their read of it: p50, p99 and max over the window.
#
#   bench/run_fanout.sh latency [N ...]    default N: 1 500
#   env: OUTPUTS="rtsp-tcp rtsp-udp http-flv rtmp ws-flv" WINDOW=20
#        LOAD_PLAYERS_PER_THREAD (default 1000): viewers per thread of the
#        load tools (all modes). More threads do not lower the delays on
#        loopback, where the viewers' receive path runs inside the relay's
#        sends, and they raise the relay's cost per GB: each receive then
#        wakes a sleeping thread, on the relay's CPU time.
#
# Scrape cost: SCRAPE=1 has a scraper GET camrelay's /metrics every second
# during each measuring window (as Prometheus would), and adds the scrapes'
# times to the row (scrape_n, scrape_p50_ms, scrape_max_ms); SCRAPE=both
# measures every window twice against the same process, first without and
# then with the scraper (rows "...+scrape"), and prints the cost per GB of
# the second over the first. Works in every mode but ingest and latency.
# SCRAPE=twice measures the two windows with no scraper at all (the second
# row "...+again"): what the second window of a process differs by itself.
#
#   SCRAPE=both bench/run_fanout.sh udp 1000
#
# A large registry beside the players: REGISTER=N registers N cameras that
# cannot be reached (a closed port on loopback; their pulls fail and are
# retried) with each camrelay before its first window, so that a scrape
# lists them all; with SCRAPE, the players' full rate and lost packets are
# those of a relay scraped so every second.
#
#   REGISTER=10000 SCRAPE=both SERVERS=camrelay bench/run_fanout.sh 1000
#
# RELAY_CPUS=2,3 runs every relay (camrelay and the yardsticks) under
# taskset on those CPUs, and the load clients and the scraper on the
# others: the relay makes one loop per CPU it may use, and users' machines
# have two. (The ingest and latency modes pin by default; see above.)
#
# Builds nothing: expects a RelWithDebInfo build in $BUILD
#   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && ninja -C build -j2
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
WINDOW=${WINDOW:-20}
SERVERS=${SERVERS:-"camrelay per-packet merged"}
CAMRELAY_BIN=${CAMRELAY_BIN:-$BUILD/camrelay}
PIN=()
CLIENT_PIN=()
if [ -n "${RELAY_CPUS:-}" ]; then
  PIN=(taskset -c "$RELAY_CPUS")
  # The players, viewers and the scraper keep off the relay's CPUs.
  others=$(/usr/bin/python3 -c '
import os, sys
mine = set()
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    mine.update(range(int(lo), int(hi or lo) + 1))
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0) - mine)))' "$RELAY_CPUS")
  [ -z "$others" ] || CLIENT_PIN=(taskset -c "$others")
fi
RELAY=("${PIN[@]}" "$CAMRELAY_BIN")
WORK=/tmp/camrelay-fanout
MEDIA=$WORK/h264-2m-720p25.mp4
mkdir -p "$WORK"

MODE=fanout
case ${1:-} in
  ingest|ingest-soak|flv|ws|udp|rtmp|latency)
    MODE=$1
    shift
    ;;
esac
COUNTS=("$@")

NEEDED=("$BUILD/bench/fanout_load" "$BUILD/bench/fanout_baseline" "$BUILD/bench/ingest_baseline")
[ "$MODE" = ws ] && NEEDED=("$BUILD/bench/ws_load")
[ "$MODE" = ingest ] || [ "$MODE" = ingest-soak ] && NEEDED+=("$BUILD/bench/bench_camera")
[ "$MODE" = latency ] && NEEDED+=("$BUILD/bench/latency_sender" "$BUILD/bench/rtmp_load")
for bin in "$CAMRELAY_BIN" "${NEEDED[@]}" \
  $([ "$MODE" = flv ] || [ "$MODE" = ws ] || [ "$MODE" = latency ] && echo "$BUILD/bench/flv_load") \
  $([ "$MODE" = rtmp ] && echo "$BUILD/bench/rtmp_load"); do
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
RPS_FILE=/sys/class/net/lo/queues/rx-0/rps_cpus
RPS_SAVED=""
BACKLOG_FILE=/proc/sys/net/core/netdev_max_backlog
BACKLOG_SAVED=""
restore_net() {
  [ -z "$RPS_SAVED" ] || echo "$RPS_SAVED" >"$RPS_FILE" || true
  [ -z "$BACKLOG_SAVED" ] || echo "$BACKLOG_SAVED" >"$BACKLOG_FILE" || true
}
# Packets a CPU's input backlog has dropped since boot.
backlog_drops() { echo $((16#$(awk -v c="$1" 'NR == c + 1 { print $2 }' /proc/net/softnet_stat))); }
trap 'cleanup; restore_net' EXIT
trap 'exit 130' INT TERM

case ${SCRAPE:-0} in
  0) SCRAPE_MODES=0 ;;
  1) SCRAPE_MODES=1 ;;
  both) SCRAPE_MODES="0 1" ;;
  twice) SCRAPE_MODES="0 2" ;;
  *) echo "SCRAPE is 0, 1, both or twice" >&2; exit 1 ;;
esac

REGISTERED=" "
# register_cameras API N: N cameras nobody serves, registered once per API.
register_cameras() {
  local api=$1 n=$2
  ((n > 0)) || return 0
  [[ "$REGISTERED" == *" $api "* ]] && return 0
  REGISTERED+="$api "
  local closed
  closed=$(free_ports 1)
  camera_list far "$n" "rtsp://admin:secret@127.0.0.1:$closed/Streaming/Channels/101" >"$WORK/register.json"
  curl -s -o /dev/null --max-time 60 -X POST -H 'Content-Type: application/json' \
    --data-binary @"$WORK/register.json" "http://127.0.0.1:$api/manage/addipc"
  sleep 12  # every camera has tried, and failed, a few times
  echo "registered $n unreachable cameras with the relay at :$api" >&2
}

# camera_list PREFIX N URL: the body of an addipc of N cameras, PREFIX0,
# PREFIX1, ..., all pulling URL.
camera_list() {
  /usr/bin/python3 -c '
import json, sys
prefix, n, url = sys.argv[1], int(sys.argv[2]), sys.argv[3]
print(json.dumps({"list": [{"id": "%s%d" % (prefix, i), "rtspurl": url} for i in range(n)]}))' "$@"
}

# kv_awk [-v NAME=VALUE]... PROGRAM FILE...: awk over lines of key=value
# fields, where PROGRAM's v(k) is the value of key k in the line: "-" where
# the line has none (for tables), or what -v none= gives.
kv_awk() {
  local opts=()
  while [ "${1:-}" = -v ]; do
    opts+=(-v "$2")
    shift 2
  done
  local prog=$1
  shift
  awk -v none=- "${opts[@]}" '
    function v(k,   i, kv) { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } return none }
'"$prog" "$@"
}

# "scrape_n=.. scrape_p50_ms=.. scrape_max_ms=.." of a file of curl times (s).
scrape_times() {
  sort -g "$1" | awk '{ t[NR] = $1 * 1000 } END {
    if (NR == 0) { print "scrape_n=0"; exit }
    printf "scrape_n=%d scrape_p50_ms=%.1f scrape_max_ms=%.1f", NR, t[int((NR + 1) / 2)], t[NR] }'
}

# measure API LABEL CMD...: runs the load command (which prints one line of
# key=value) once per scrape setting, with a scraper of camrelay's /metrics
# at API running beside it when scraping; prints "server=LABEL[+scrape]
# scrape=0|1 <line>" per run. An empty API (a baseline server) runs once,
# unscraped. With REGISTER, camrelay gets its cameras first.
measure() {
  local api=$1 label=$2 s modes=$SCRAPE_MODES first=1
  shift 2
  [ -n "$api" ] || modes=0
  [ -z "$api" ] || register_cameras "$api" "${REGISTER:-0}"
  for s in $modes; do
    ((first)) || sleep 2  # the players of the run before have left
    first=0
    local scraper="" times=$WORK/scrape-times.txt
    if [ "$s" = 1 ]; then
      : >"$times"
      (while :; do
        "${CLIENT_PIN[@]}" curl -s -o /dev/null -w '%{time_total}\n' --max-time 5 "http://127.0.0.1:$api/metrics" \
          >>"$times"
        sleep 1
      done) &
      scraper=$!
      PIDS+=("$scraper")
    fi
    local out
    out=$("${CLIENT_PIN[@]}" "$@")
    local extra=""
    if [ -n "$scraper" ]; then
      stop_pid "$scraper"
      extra=" $(scrape_times "$times")"
    fi
    local suffix=""
    [ "$s" = 1 ] && suffix=+scrape
    [ "$s" = 2 ] && suffix=+again
    echo "server=$label$suffix scrape=$s $out$extra"
  done
}

# With SCRAPE=both: per server (and transport) and N, the cost per GB with
# the scraper over that without, from a results file; with SCRAPE=twice,
# that of the second unscraped window over the first.
scrape_ratios() {
  case ${SCRAPE:-0} in both|twice) ;; *) return 0 ;; esac
  kv_awk -v second="$([ "${SCRAPE}" = both ] && echo 1 || echo 2)" -v none= '
    {
      server = v("server"); sub(/\+(scrape|again)$/, "", server)
      key = server (v("transport") != "" ? " " v("transport") : "") " N=" v("N")
      if (!(key in seen)) { seen[key] = 1; order[++n] = key }
      cost[key, v("scrape")] = v("cpu_s_per_GB")
      if (v("scrape") == "1") { smax[key] = v("scrape_max_ms"); sn[key] = v("scrape_n") }
    }
    END {
      for (i = 1; i <= n; i++) {
        k = order[i]
        if (cost[k, "0"] <= 0 || cost[k, second] == "") continue
        if (second == 1)
          printf "%s: scraped every second / not: %.3fx CPU-s per GB (%s vs %s; %s scrapes, slowest %s ms)\n",
            k, cost[k, "1"] / cost[k, "0"], cost[k, "1"], cost[k, "0"], sn[k], smax[k]
        else
          printf "%s: second window / first, neither scraped: %.3fx CPU-s per GB (%s vs %s)\n",
            k, cost[k, "2"] / cost[k, "0"], cost[k, "2"], cost[k, "0"]
      }
    }' "$1"
}

free_ports() {
  /usr/bin/python3 -c '
import socket
socks = [socket.socket() for _ in range(int(__import__("sys").argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}

# pinned CPUS CMD... &: CMD on those CPUs, or anywhere when CPUS is empty.
# Only in the background: the subshell becomes CMD (taskset execs it too),
# so that $! is CMD's pid.
pinned() {
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}
# Where each process of the ingest and latency modes runs: the relay on two
# CPUs (a user's or CI's machine has two cores; it makes one loop per CPU it
# may use), the cameras, senders and viewers elsewhere. Empty: unpinned.
RELAY_CPUS=${RELAY_CPUS-0,1}
CAMERA_CPUS=${CAMERA_CPUS-2-5}
BASELINE_CPUS=${BASELINE_CPUS-6}
LOAD_CPUS=${LOAD_CPUS-2-9}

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

# stream_ready PORT PATH WHAT [NOTE]: the path is published and, 3 s on, a
# full GOP is in the cache; else says so, stops this run's processes and
# fails (the caller goes on with its next run).
stream_ready() {
  if ! wait_published "$1" "$2"; then
    echo "$3: stream not published${4:+ $4}" >&2
    cleanup
    return 1
  fi
  sleep 3  # a full GOP in the cache
}

# start_relay LOG CMD...: CMD (camrelay, pinned or not) on the ports of
# this run, $rtsp $api $flv $rtmp, in the background; its pid in $spid.
start_relay() {
  local log=$1
  shift
  "$@" -RtspPort "$rtsp" -APIPort "$api" -FlvPort "$flv" -RtmpPort "$rtmp" >"$log" 2>&1 &
  spid=$!
  PIDS+=("$spid")
}

# send_looped FILE PORT PATH LOG: ffmpeg publishes FILE, looped at its own
# rate, over RTSP/TCP at PATH, in the background.
send_looped() {
  ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$1" -c copy -f rtsp -rtsp_transport tcp \
    -pkt_size 1200 "rtsp://127.0.0.1:$2$3" >"$4" 2>&1 </dev/null &
  PIDS+=("$!")
}

# stream_bps FILE EXTRA: the rate of FILE's video in bit/s, each packet
# counting its size plus EXTRA, an awk expression of that size (s).
stream_bps() {
  ffprobe -v error -select_streams v:0 -show_entries packet=size,duration_time -of compact=p=0 "$1" |
    awk -F'|' '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
               s = f["size"]; bytes += s + ('"$2"'); dur += f["duration_time"] }
             END { printf "%.0f", bytes * 8 / dur }'
}

# show_load WHEN: the load averages, before or after a mode's runs.
show_load() { echo "load $1: $(cut -d' ' -f1-3 /proc/loadavg)" >&2; }

# since A [B] [FORMAT]: the seconds from EPOCHREALTIME A to B (now), as
# FORMAT (%.1f).
since() { awk -v a="$1" -v b="${2:-$EPOCHREALTIME}" -v f="${3:-%.1f}" 'BEGIN { printf f, b - a }'; }

# --- ingest mode -----------------------------------------------------------

# utime + stime of a process, in seconds.
# Both print -1 for a process that has gone.
cpu_s() { awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat" 2>/dev/null || echo -1; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo -1; }
# Context switches of all of a process's threads: each is a sleep and a wake.
ctx_switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches:/ { n += $2 } END { print n + 0 }'; }
# "peer-port bytes_acked" for every connection the camera server serves.
served_bytes() {
  ss -tinH state established "( sport = :$1 )" | awk '
    /^[0-9]/ || /^ESTAB/ { n = split($NF, a, ":"); peer = a[n]; next }
    { for (i = 1; i <= NF; i++) if ($i ~ /^bytes_acked:/) { split($i, b, ":"); print peer, b[2] } }'
}
# Per-connection rates between two served_bytes snapshots: count, min, p50 (Mbit/s)
# and how many ran at >= 95% of the median.
rates() {
  /usr/bin/python3 - "$1" "$2" "$3" <<'PYEOF'
import sys
def load(p):
    d = {}
    for line in open(p):
        k, v = line.split()
        d[k] = int(v)
    return d
a, b, secs = load(sys.argv[1]), load(sys.argv[2]), float(sys.argv[3])
r = sorted((b[k] - a[k]) * 8 / secs / 1e6 for k in b if k in a)
if not r:
    print("conns=0 min_Mbps=-1 p50_Mbps=-1 full_rate_pct=0"); sys.exit()
p50 = r[len(r) // 2]
full = sum(1 for x in r if x >= 0.95 * p50)
print(f"conns={len(r)} min_Mbps={r[0]:.3f} p50_Mbps={p50:.3f} full_rate_pct={100.0 * full / len(r):.1f}")
PYEOF
}

# Recorded once, as a camera's stream: Annex B, 720p25, 2 Mbit/s, key frame
# every 2 s, no B-frames.
ANNEXB=$WORK/h264-2m-720p25.h264
record_annexb() {
  [ -s "$ANNEXB" ] && return 0
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 30 -c:v libx264 \
    -preset veryfast -b:v 2M -maxrate 2M -bufsize 2M -g 50 -bf 0 -f h264 "$ANNEXB"
}

online_count() {
  { curl -s --max-time 10 "http://127.0.0.1:$1/manage/queryipc" || true; } | { grep -o '"online":true' || true; } | wc -l
}

# memory_split PID LOG CAMERA_PORT CAMERA_LOG: where a relay's memory lies,
# as far as can be seen from outside. glibc's own figures (malloc_stats,
# called through gdb, prints them to the relay's log): the heap it holds
# from the system and the part of it in use (blocks the relay holds,
# including those its packet block cache keeps); the rest is free in its
# arenas. Kernel memory of the camera connections' receive queues (not part
# of RSS). The bench camera's group of pictures as sent (payload and RTP
# headers, packets). Prints key=value pairs; empty where gdb is missing.
memory_split() {
  local pid=$1 log=$2 gport=$3 clog=$4 out=""
  local gop
  gop=$(grep -o 'gop_packets_avg=[0-9]* gop_bytes_avg=[0-9]*' "$clog" 2>/dev/null | head -1 || true)
  [ -z "$gop" ] || out="$gop"
  if command -v gdb >/dev/null; then
    local mark
    mark=$(wc -l <"$log")
    gdb -p "$pid" -batch -nx -ex 'call (void) malloc_stats()' >/dev/null 2>&1 || true
    for _ in $(seq 50); do tail -n +"$((mark + 1))" "$log" | grep -q '^max mmap bytes' && break; sleep 0.1; done
    out+=$(tail -n +"$((mark + 1))" "$log" | awk '
      /^Total \(incl. mmap\):/ { total = 1; next }
      total && /system bytes/ { sys = $NF }
      total && /in use bytes/ { use = $NF }
      END { if (sys != "") printf " heap_MB=%.1f heap_used_MB=%.1f heap_free_MB=%.1f", sys / 1048576, use / 1048576, (sys - use) / 1048576 }')
  fi
  out+=$(ss -tmH state established "( dport = :$gport )" | awk '
    { if (match($0, /skmem:\(r[0-9]+/)) { r += substr($0, RSTART + 7, RLENGTH - 7) } }
    END { printf " sock_rx_MB=%.1f", r / 1048576 }')
  echo "$out"
}

# camera_ready LOG: until the camera server logging to LOG says it is
# ready; exits when it does not within 30 s.
camera_ready() {
  for _ in $(seq 300); do grep -q ready "$1" && break; sleep 0.1; done
  grep -q ready "$1" || { echo "camera server did not start:" >&2; cat "$1" >&2; exit 1; }
}

# api_up API: until the management API at port API answers, 10 s at most.
api_up() {
  for _ in $(seq 100); do curl -s --max-time 1 "http://127.0.0.1:$1/manage/keepalive" >/dev/null && break; sleep 0.1; done
}

# add_cameras API N: one addipc of N cameras (cam0, cam1, ...) of the camera
# server at $gport; the times right before and after it in $posted and
# $added.
add_cameras() {
  camera_list cam "$2" "rtsp://127.0.0.1:$gport/cam" >"$WORK/addipc.json"
  posted=$EPOCHREALTIME
  curl -s --max-time 30 -X POST --data-binary @"$WORK/addipc.json" "http://127.0.0.1:$1/manage/addipc" >/dev/null
  added=$EPOCHREALTIME
}

# wait_online API N: until N cameras are online, 180 s at most.
wait_online() {
  local deadline=$((SECONDS + 180))
  while (($(online_count "$1") < $2)) && ((SECONDS < deadline)); do sleep 0.2; done
}

run_ingest() {
  ((${#COUNTS[@]})) || COUNTS=(100 500 1000)
  local servers=${INGEST_SERVERS:-"camrelay prompt pile"} runs=${RUNS:-1}
  local cameras=${CAMERAS:-"gst bench"} gst_max=${GST_MAX:-100}
  local results=$WORK/ingest-results.txt
  : >"$results"
  local annexb=$ANNEXB
  [[ " $cameras " == *" bench "* ]] && record_annexb
  show_load before
  for ((run = 1; run <= runs; run++)); do
    for n in "${COUNTS[@]}"; do
      for camera in $cameras; do
      [ "$camera" = gst ] && ((n > gst_max)) && continue
      for server in $servers; do
        read -r gport rtsp api flv rtmp <<<"$(free_ports 5)"
        local clog=$WORK/camera-$camera-$server-$n.log
        if [ "$camera" = gst ]; then
          pinned "$CAMERA_CPUS" /usr/bin/python3 bench/gst_camera_server.py "$gport" 2000 >"$clog" 2>&1 &
        else
          pinned "$CAMERA_CPUS" "$BUILD/bench/bench_camera" "$gport" "$annexb" >"$clog" 2>&1 &
        fi
        local gpid=$!
        PIDS+=("$gpid")
        camera_ready "$clog"
        local pid idle_kb=0 ok=1 online_s=- addipc_s=-
        case $server in
          camrelay|before)
            local bin=$CAMRELAY_BIN
            [ "$server" = before ] && bin=${BEFORE_BIN:?BEFORE_BIN: the other build of camrelay}
            local spid posted added
            start_relay "$WORK/camrelay-ingest-$n.log" pinned "$RELAY_CPUS" "$bin"
            pid=$spid
            api_up "$api"
            idle_kb=$(rss_kb "$pid")
            add_cameras "$api" "$n"
            # From the addipc's answer to the last camera online.
            addipc_s=$(since "$posted" "$added" %.2f)
            wait_online "$api" "$n"
            if (($(online_count "$api") == n)); then
              online_s=$(since "$added")
            else
              ok=0
            fi
            ;;
          prompt|pile)
            local extra=()
            [ "$server" = pile ] && extra=(--pile 50)
            pinned "$BASELINE_CPUS" "$BUILD/bench/ingest_baseline" 127.0.0.1 "$gport" /cam "$n" "${extra[@]}" \
              >"$WORK/baseline-$n.log" 2>&1 &
            pid=$!
            PIDS+=("$pid")
            local deadline=$((SECONDS + 120))
            while (($(served_bytes "$gport" | wc -l) < n)) && ((SECONDS < deadline)); do sleep 1; done
            ;;
        esac
        sleep 5  # every pull streaming, buffers grown
        served_bytes "$gport" >"$WORK/ss0"
        local c0 g0 t0 c1 g1 t1
        local ppid=""
        if [ "${PROFILE:-0}" = 1 ]; then
          perf record -q -e "${PERF_EVENT:-cpu-clock}" -F "${PERF_FREQ:-499}" --call-graph "${PERF_CALLGRAPH:-fp}" -p "$pid" -o "$WORK/perf-ingest-$camera-$server-$n.data" -- sleep "$WINDOW" \
            >/dev/null 2>&1 &
          ppid=$!
        fi
        local w0 w1
        w0=$(ctx_switches "$pid")
        c0=$(cpu_s "$pid"); g0=$(cpu_s "$gpid"); t0=$(date +%s.%N)
        sleep "$WINDOW"
        served_bytes "$gport" >"$WORK/ss1"
        c1=$(cpu_s "$pid"); g1=$(cpu_s "$gpid"); t1=$(date +%s.%N)
        w1=$(ctx_switches "$pid")
        [ -z "$ppid" ] || wait "$ppid" || true
        local secs rss online=- mem=""
        secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
        rss=$(rss_kb "$pid")
        if [ "$server" = camrelay ] || [ "$server" = before ]; then
          online=$(online_count "$api")
          mem=$(memory_split "$pid" "$WORK/camrelay-ingest-$n.log" "$gport" "$clog")
        fi
        local line
        line="run=$run camera=$camera server=$server N=$n online=$online ok=$ok $(rates "$WORK/ss0" "$WORK/ss1" "$secs") \
cpu_pct=$(awk -v a="$c0" -v b="$c1" -v s="$secs" 'BEGIN { printf "%.1f", 100 * (b - a) / s }') \
gst_cpu_pct=$(awk -v a="$g0" -v b="$g1" -v s="$secs" 'BEGIN { printf "%.1f", 100 * (b - a) / s }') \
wakeups_per_s=$(awk -v a="$w0" -v b="$w1" -v s="$secs" 'BEGIN { printf "%.0f", (b - a) / s }') \
rss_MB=$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }') \
KB_per_camera=$(awk -v r="$rss" -v i="$idle_kb" -v n="$n" 'BEGIN { printf "%.1f", (r - i) / n }') \
addipc_s=$addipc_s online_s=$online_s $mem load=$(cut -d' ' -f1 /proc/loadavg)"
        echo "$line" | tee -a "$results" >&2
        cleanup
      done
      done
    done
  done
  show_load after
  kv_awk '
    BEGIN {
      printf "| %3s | %-6s | %-8s | %5s | %6s | %7s | %7s | %8s | %8s | %9s | %8s | %8s | %8s | %8s | %8s | %8s | %6s |\n", "run", "camera", "reader",
        "N", "CPU %", "wakes/s", "online", "online s", "min Mb/s", "p50 Mb/s", "full rate", "camera %", "RSS MB", "KB/cam",
        "heap use", "heap free", "load"
      print "|-----|--------|----------|-------|--------|---------|---------|----------|----------|----------|-----------|----------|----------|----------|----------|----------|--------|"
    }
    {
      cam = v("server") == "camrelay" || v("server") == "before"
      printf "| %3s | %-6s | %-8s | %5s | %6s | %7s | %7s | %8s | %8s | %8s | %8s%% | %8s | %8s | %8s | %8s | %8s | %6s |\n", v("run"), v("camera"), v("server"), v("N"),
        v("cpu_pct"), v("wakeups_per_s"), v("online"), v("online_s"), v("min_Mbps"), v("p50_Mbps"), v("full_rate_pct"), v("gst_cpu_pct"),
        v("rss_MB"), (cam ? v("KB_per_camera") : "-"), (cam ? v("heap_used_MB") : "-"), (cam ? v("heap_free_MB") : "-"), v("load")
    }' "$results"
  # The goal: the relay's ingest CPU against the prompt reader's, per run,
  # camera server and N.
  kv_awk -v none= '
    { key = v("run") " " v("camera") " " v("N"); cpu[key, v("server")] = v("cpu_pct"); keys[key] = 1 }
    END {
      for (k in keys) for (r = 0; r < 2; r++) {
        name = r ? "before" : "camrelay"
        if (cpu[k, "prompt"] > 0 && cpu[k, name] != "") {
          split(k, f, " ")
          printf "run %s, %s cameras, N=%s: %s %.1f%% / prompt reader %.1f%% = %.2fx\n", f[1], f[2], f[3], name,
            cpu[k, name], cpu[k, "prompt"], cpu[k, name] / cpu[k, "prompt"]
        }
      }
    }' "$results" | sort
}

# --- ingest soak -------------------------------------------------------------

# One camrelay with N bench cameras (default 1000) registered in one addipc;
# once all are online and a warm-up has passed, the relay's RSS and CPU
# every SOAK_EVERY seconds for SOAK_S seconds.
run_ingest_soak() {
  local n=${COUNTS[0]:-1000} secs=${SOAK_S:-600} every=${SOAK_EVERY:-10} warm=${SOAK_WARM:-20}
  local results=$WORK/ingest-soak-results.txt
  : >"$results"
  record_annexb
  show_load before
  read -r gport rtsp api flv rtmp <<<"$(free_ports 5)"
  local clog=$WORK/camera-soak-$n.log
  pinned "$CAMERA_CPUS" "$BUILD/bench/bench_camera" "$gport" "$ANNEXB" >"$clog" 2>&1 &
  local gpid=$!
  PIDS+=("$gpid")
  camera_ready "$clog"
  local spid posted added
  start_relay "$WORK/camrelay-soak-$n.log" pinned "$RELAY_CPUS" "$CAMRELAY_BIN"
  local pid=$spid
  api_up "$api"
  add_cameras "$api" "$n"
  wait_online "$api" "$n"
  local online_s addipc_s
  online_s=$(since "$added")
  addipc_s=$(since "$posted" "$added" %.2f)
  echo "N=$n: addipc answered in ${addipc_s} s; online=$(online_count "$api") ${online_s} s after the answer; warming up ${warm} s" >&2
  sleep "$warm"
  served_bytes "$gport" >"$WORK/ss0"
  local t0=$EPOCHREALTIME c_prev t_prev c t rss k samples=$((secs / every))
  c_prev=$(cpu_s "$pid"); t_prev=$t0
  for ((k = 1; k <= samples; k++)); do
    sleep "$every"
    c=$(cpu_s "$pid"); t=$EPOCHREALTIME; rss=$(rss_kb "$pid")
    echo "t_s=$(awk -v a="$t0" -v b="$t" 'BEGIN { printf "%.0f", b - a }') rss_MB=$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }') \
cpu_pct=$(awk -v a="$c_prev" -v b="$c" -v x="$t_prev" -v y="$t" 'BEGIN { printf "%.1f", 100 * (b - a) / (y - x) }') \
load=$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$results" >&2
    c_prev=$c; t_prev=$t
  done
  served_bytes "$gport" >"$WORK/ss1"
  local rate online
  rate=$(rates "$WORK/ss0" "$WORK/ss1" "$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')")
  online=$(online_count "$api")
  show_load after
  kv_awk -v n="$n" -v online="$online" -v online_s="$online_s" -v addipc_s="$addipc_s" -v rate="$rate" -v none= '
    { r = v("rss_MB") + 0; c = v("cpu_pct") + 0
      if (NR == 1) { first = r; min = r; max = r; cmax = c }
      last = r; if (r > max) max = r; if (r < min) min = r
      csum += c; if (c > cmax) cmax = c }
    END {
      printf "N=%d online=%s addipc_s=%s all_online_s=%s samples=%d %s\n", n, online, addipc_s, online_s, NR, rate
      printf "RSS MB: first %.1f, last %.1f, min %.1f, max %.1f (max over first %+.1f%%, last over first %+.1f%%)\n",
        first, last, min, max, 100 * (max - first) / first, 100 * (last - first) / first
      printf "CPU %%: mean %.1f, max %.1f (of one core)\n", csum / NR, cmax
    }' "$results"
}

# --- latency mode -----------------------------------------------------------

# For each output and each N: a fresh camrelay, one latency_sender pushing
# stamped pictures over RTSP/TCP, N viewers of that output; the viewers
# report the delay from the sender's write of a picture to their read of
# its first bytes (lat_p50_ms, lat_p99_ms), over the window.
run_latency() {
  ((${#COUNTS[@]})) || COUNTS=(1 500)
  local outputs=${OUTPUTS:-"rtsp-tcp rtsp-udp http-flv rtmp ws-flv"}
  local results=$WORK/latency-results.txt
  : >"$results"
  record_annexb
  show_load before
  for n in "${COUNTS[@]}"; do
    for output in $outputs; do
      local tool=()
      read -r rtsp api flv rtmp <<<"$(free_ports 4)"
      case $output in
        rtsp-tcp) tool=(env FANOUT_UDP=0 "$BUILD/bench/fanout_load" 127.0.0.1 "$rtsp" /lat) ;;
        rtsp-udp) tool=(env FANOUT_UDP=1 "$BUILD/bench/fanout_load" 127.0.0.1 "$rtsp" /lat) ;;
        http-flv) tool=("$BUILD/bench/flv_load" 127.0.0.1 "$flv" /lat.flv) ;;
        rtmp) tool=("$BUILD/bench/rtmp_load" 127.0.0.1 "$rtmp" /live/lat) ;;
        # WebSocket-FLV: the FLV body in WebSocket frames, from ws_load.
        ws-flv)
          if [ ! -x "$BUILD/bench/ws_load" ]; then
            echo "ws-flv: no $BUILD/bench/ws_load, skipped" >&2
            continue
          fi
          tool=("$BUILD/bench/ws_load" 127.0.0.1 "$flv" /lat.flv) ;;
        *) echo "unknown output $output" >&2; exit 1 ;;
      esac
      local log=$WORK/camrelay-latency-$output-$n.log spid
      start_relay "$log" pinned "$RELAY_CPUS" "$CAMRELAY_BIN"
      sleep 0.5
      pinned "$LOAD_CPUS" "$BUILD/bench/latency_sender" 127.0.0.1 "$rtsp" /lat "$ANNEXB" \
        >"$WORK/sender-latency-$output-$n.log" 2>&1 &
      PIDS+=("$!")
      stream_ready "$rtsp" /lat "$output N=$n" "(see $log)" || continue
      local line
      if [ -n "$LOAD_CPUS" ]; then tool=(taskset -c "$LOAD_CPUS" "${tool[@]}"); fi
      line=$("${tool[@]}" "$n" "$WINDOW" "$spid")
      echo "output=$output load=$(cut -d' ' -f1 /proc/loadavg) $line" | tee -a "$results" >&2
      cleanup
    done
  done
  show_load after
  kv_awk '
    BEGIN {
      printf "| %-8s | %5s | %10s | %10s | %10s | %8s | %9s | %8s | %9s | %5s |\n", "output", "N", "p50 ms",
        "p99 ms", "max ms", "pictures", "full rate", "playing", "CPU-s/GB", "load"
      print "|----------|-------|------------|------------|------------|----------|-----------|----------|-----------|-------|"
    }
    {
      printf "| %-8s | %5s | %10s | %10s | %10s | %8s | %8s%% | %8s | %9s | %5s |\n", v("output"), v("N"),
        v("lat_p50_ms"), v("lat_p99_ms"), v("lat_max_ms"), v("lat_n"), v("full_rate_pct"), v("playing"),
        v("cpu_s_per_GB"), v("load")
    }' "$results"
}

if [ "$MODE" = latency ]; then
  run_latency
  exit 0
fi
if [ "$MODE" = ingest ]; then
  run_ingest
  exit 0
fi
if [ "$MODE" = ingest-soak ]; then
  run_ingest_soak
  exit 0
fi
((${#COUNTS[@]})) || COUNTS=(1 100 500 1000 2000)

# Recorded once: testsrc2 720p25, 2 Mbit/s, key frame every 2 s, 30 s.
if [ ! -s "$MEDIA" ]; then
  echo "recording $MEDIA" >&2
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 30 \
    -c:v libx264 -pix_fmt yuv420p -b:v 2M -maxrate 2M -bufsize 2M -g 50 -an "$MEDIA"
fi

# The stream's rate on the wire: each NAL unit in RTP packets of at most
# 1200 bytes (FU-A above that), plus 4 bytes of interleaved framing each.
BPS=$(stream_bps "$MEDIA" 'int((s + 1185) / 1186) * 18')
echo "stream: $MEDIA, $(awk -v b="$BPS" 'BEGIN { printf "%.3f", b / 1e6 }') Mbit/s on the wire" >&2

# viewer_table RESULTS TITLE WIDTH: the table of the HTTP-FLV, WebSocket-FLV
# and RTMP modes, its first column headed TITLE and WIDTH wide.
viewer_table() {
  kv_awk -v title="$2" -v w="$3" '
    BEGIN {
      first = "| %-" w "s"
      printf first " | %5s | %9s | %9s | %8s | %8s | %8s | %9s | %8s | %12s |\n", title, "N", "CPU-s/GB",
        "agg Mb/s", "min Mb/s", "RSS MB", "KB/view", "full rate", "playing", "key ms p50/p95/max"
      rule = sprintf("%" (w + 2) "s", ""); gsub(/ /, "-", rule)
      print "|" rule "|-------|-----------|-----------|----------|----------|----------|-----------|----------|--------------------|"
    }
    {
      printf first " | %5s | %9s | %9s | %8s | %8s | %8s | %8s%% | %8s | %s/%s/%s |\n", v("server"), v("N"),
        v("cpu_s_per_GB"), v("agg_Mbps"), v("min_Mbps"), v("rss_MB"), v("KB_per_player"), v("full_rate_pct"),
        v("playing"), v("key_ms_p50"), v("key_ms_p95"), v("key_ms_max")
    }' "$1"
}

# --- HTTP-FLV mode ----------------------------------------------------------

if [ "$MODE" = flv ] || [ "$MODE" = ws ]; then
  ((${#COUNTS[@]})) || COUNTS=(100 500 1000)
  # The FLV body's rate: per video packet its NAL units with 4-byte lengths
  # (the packet size), an 11-byte tag head, a 5-byte AVC header and a 4-byte
  # trailer per NAL unit (about one per picture), and the chunk framing of
  # one write per picture (7 bytes).
  FLV_BPS=$(stream_bps "$MEDIA" '20 + 7')
  RESULTS=$WORK/$MODE-results.txt
  : >"$RESULTS"
  show_load before
  for n in "${COUNTS[@]}"; do
    read -r rtsp api flv rtmp <<<"$(free_ports 4)"
    log=$WORK/camrelay-flv-$n.log
    start_relay "$log" "${RELAY[@]}"
    sleep 0.5
    send_looped "$MEDIA" "$rtsp" /test "$WORK/sender-flv-$n.log"
    stream_ready "$rtsp" /test "flv N=$n" "(see $log)" || continue
    if [ "$MODE" = flv ]; then
      measure "$api" rtsp "$BUILD/bench/fanout_load" 127.0.0.1 "$rtsp" /test "$n" "$WINDOW" "$spid" "$BPS" |
        tee -a "$RESULTS" >&2
      sleep 2  # the players have left
    fi
    measure "$api" http-flv "$BUILD/bench/flv_load" 127.0.0.1 "$flv" /test.flv "$n" "$WINDOW" "$spid" "$FLV_BPS" |
      tee -a "$RESULTS" >&2
    if [ "$MODE" = ws ]; then
      sleep 2  # the viewers have left
      measure "$api" ws-flv "$BUILD/bench/ws_load" 127.0.0.1 "$flv" /test.flv "$n" "$WINDOW" "$spid" "$FLV_BPS" |
        tee -a "$RESULTS" >&2
    fi
    cleanup
  done
  show_load after
  viewer_table "$RESULTS" viewers 8
  if [ "$MODE" = ws ]; then
    kv_awk -v none= '
      v("server") == "http-flv" { flv[v("N")] = v("cpu_s_per_GB") }
      v("server") == "ws-flv" && flv[v("N")] > 0 {
        printf "N=%s: WebSocket-FLV costs %.2fx HTTP-FLV per GB\n", v("N"), v("cpu_s_per_GB") / flv[v("N")]
      }' "$RESULTS"
  fi
  scrape_ratios "$RESULTS"
  exit 0
fi

# --- RTMP play mode ----------------------------------------------------------

run_rtmp() {
  ((${#COUNTS[@]})) || COUNTS=(100 500 1000)
  [ -x "$BUILD/bench/rtmp_load" ] || { echo "missing $BUILD/bench/rtmp_load (build first)" >&2; exit 1; }
  # The stream's rate as RTMP messages: per frame a 12-byte chunk header, the
  # 5-byte video tag header (the 4-byte length replaces the sample's own) and
  # a one-byte header per further 1024-byte chunk.
  local rtmp_bps
  rtmp_bps=$(stream_bps "$MEDIA" '17 + int(s / 1024)')
  echo "as RTMP: $(awk -v b="$rtmp_bps" 'BEGIN { printf "%.3f", b / 1e6 }') Mbit/s" >&2
  # Converted once: ffmpeg's filters cannot go on past the end of a looped
  # input, so the sender would stop after the first pass of the file.
  local inband=$WORK/h264-2m-720p25-inband.ts
  [ -s "$inband" ] || ffmpeg -hide_banner -loglevel error -y -i "$MEDIA" -c copy \
    -bsf:v h264_mp4toannexb,dump_extra -f mpegts "$inband"
  local results=$WORK/rtmp-results.txt
  : >"$results"
  show_load before
  for n in "${COUNTS[@]}"; do
    for proto in rtsp rtmp; do
      read -r rtsp api flv rtmp <<<"$(free_ports 4)"
      local spid
      start_relay "$WORK/camrelay-$proto-$n.log" "${RELAY[@]}"
      sleep 0.5
      send_looped "$inband" "$rtsp" /rtsp_bench "$WORK/sender-$proto-$n.log"
      stream_ready "$rtsp" /rtsp_bench "$proto N=$n" || continue
      if [ "$proto" = rtsp ]; then
        measure "$api" "camrelay-$proto" "$BUILD/bench/fanout_load" 127.0.0.1 "$rtsp" /rtsp_bench "$n" "$WINDOW" \
          "$spid" "$BPS" | tee -a "$results" >&2
      else
        measure "$api" "camrelay-$proto" "$BUILD/bench/rtmp_load" 127.0.0.1 "$rtmp" /live/rtsp_bench "$n" "$WINDOW" \
          "$spid" "$rtmp_bps" | tee -a "$results" >&2
      fi
      cleanup
    done
  done
  show_load after
  RESULTS=$results
}

if [ "$MODE" = rtmp ]; then
  run_rtmp
  viewer_table "$RESULTS" players 13
  scrape_ratios "$RESULTS"
  exit 0
fi

# --- UDP player mode -------------------------------------------------------

# On loopback the server's send call also runs the players' receive path
# (IP and UDP/TCP input, queueing, waking the reader) in its own softirq,
# and the tick accounting charges it to the server. Over a network that
# half is the players' hosts' work. From the window's profile: the share of
# samples under net_rx_action, and the cost per GB without it.
rx_split() {
  local prof=$1 line=$2 pct
  pct=$(perf report -i "$prof" --children --sort sym --stdio -g none 2>/dev/null |
    awk '$NF == "net_rx_action" { sub(/%/, "", $1); print $1; exit }')
  [ -n "$pct" ] || return 0
  awk -v p="$pct" -v l="$line" 'BEGIN {
    n = split(l, f, " "); c = -1
    for (i = 1; i <= n; i++) { split(f[i], kv, "="); if (kv[1] == "cpu_s_per_GB") c = kv[2] }
    if (c >= 0) printf " rx_pct=%.1f send_cpu_s_per_GB=%.2f", p, c * (1 - p / 100)
  }'
}

run_udp() {
  ((${#COUNTS[@]})) || COUNTS=(100 500 1000)
  # On the wire over UDP: the same packets without the 4 bytes of framing.
  local bps_udp
  bps_udp=$(stream_bps "$MEDIA" 'int((s + 1185) / 1186) * 14')
  local results=$WORK/udp-results.txt profile=false
  : >"$results"
  if [ "${PROFILE:-1}" = 1 ] && perf record -q -o /dev/null -- true >/dev/null 2>&1; then
    profile=true
  else
    echo "perf unusable: no split of the server's CPU time" >&2
  fi
  local pin=()
  if [ "${STEER_RX:-0}" = 1 ]; then
    local cpus last drops0
    cpus=$(nproc)
    ((cpus >= 2)) || { echo "STEER_RX needs two CPUs or more" >&2; exit 1; }
    last=$((cpus - 1))
    RPS_SAVED=$(cat "$RPS_FILE")
    printf '%x' $((1 << last)) >"$RPS_FILE" || { echo "cannot write $RPS_FILE (root?)" >&2; exit 1; }
    BACKLOG_SAVED=$(cat "$BACKLOG_FILE")
    echo 16384 >"$BACKLOG_FILE"
    drops0=$(backlog_drops "$last")
    pin=(taskset -c 0)
    echo "receive path steered to CPU $last (rps_cpus=$(cat "$RPS_FILE")), camrelay on CPU 0" >&2
  fi
  show_load before
  for n in "${COUNTS[@]}"; do
    for transport in tcp udp; do
      read -r rtsp api flv rtmp <<<"$(free_ports 4)"
      local log=$WORK/camrelay-$transport-$n.log spid bps=$BPS udp_flag=0
      [ "$transport" = udp ] && { bps=$bps_udp; udp_flag=1; }
      local launch=("${RELAY[@]}")
      ((${#pin[@]})) && launch=("${pin[@]}" "$CAMRELAY_BIN")
      start_relay "$log" "${launch[@]}"
      sleep 0.5
      send_looped "$MEDIA" "$rtsp" /live/test "$WORK/sender-$transport-$n.log"
      stream_ready "$rtsp" /live/test "$transport N=$n" "(see $log)" || continue
      local line prof="" split="" scrape
      for scrape in $SCRAPE_MODES; do
        $profile && prof=$WORK/perf-$transport-$n-$scrape.data
        line=$(SCRAPE_MODES=$scrape measure "$api" camrelay env LOAD_PROFILE="$prof" FANOUT_UDP=$udp_flag \
          "$BUILD/bench/fanout_load" 127.0.0.1 "$rtsp" /live/test "$n" "$WINDOW" "$spid" "$bps")
        [ -n "$prof" ] && split=$(rx_split "$prof" "$line")
        echo "load=$(cut -d' ' -f1 /proc/loadavg) $line$split" | tee -a "$results" >&2
        sleep 2  # the players have left
      done
      cleanup
    done
  done
  show_load after
  [ -z "$RPS_SAVED" ] || echo "packets dropped by CPU $last's input backlog: $(($(backlog_drops "$last") - drops0))" >&2
  kv_awk '
    BEGIN {
      printf "| %-9s | %5s | %9s | %7s | %9s | %9s | %8s | %8s | %8s | %9s | %8s | %8s | %18s | %5s |\n", "plrs", "N",
        "CPU-s/GB", "rx %", "send s/GB", "agg Mb/s", "min Mb/s", "RSS MB", "KB/plr", "full rate", "lost pk", "playing",
        "key ms p50/p95/max", "load"
      print "|-----------|-------|-----------|---------|-----------|-----------|----------|----------|----------|-----------|----------|----------|--------------------|-------|"
    }
    {
      printf "| %-9s | %5s | %9s | %7s | %9s | %9s | %8s | %8s | %8s | %8s%% | %8s | %8s | %s/%s/%s | %5s |\n",
        v("transport") (v("scrape") == "1" ? "+scr" : ""), v("N"), v("cpu_s_per_GB"), v("rx_pct"), v("send_cpu_s_per_GB"), v("agg_Mbps"), v("min_Mbps"),
        v("rss_MB"), v("KB_per_player"), v("full_rate_pct"),
        v("lost_pkts"), v("playing"), v("key_ms_p50"), v("key_ms_p95"), v("key_ms_max"), v("load")
    }' "$results"
  scrape_ratios "$results"
}

if [ "$MODE" = udp ]; then
  run_udp
  exit 0
fi

RESULTS=$WORK/results.txt
: >"$RESULTS"
show_load before
for server in $SERVERS; do
  for n in "${COUNTS[@]}"; do
    read -r rtsp api flv rtmp <<<"$(free_ports 4)"
    log=$WORK/$server-$n.log
    case $server in
      camrelay) start_relay "$log" "${RELAY[@]}" ;;
      per-packet|merged)
        "${PIN[@]}" "$BUILD/bench/fanout_baseline" "$rtsp" "--$server" >"$log" 2>&1 &
        spid=$!
        PIDS+=("$spid")
        ;;
      *) echo "unknown server $server" >&2; exit 1 ;;
    esac
    sleep 0.5
    send_looped "$MEDIA" "$rtsp" /live/test "$WORK/sender-$server-$n.log"
    stream_ready "$rtsp" /live/test "$server N=$n" "(see $log)" || continue
    measure "$([ "$server" = camrelay ] && echo "$api")" "$server" "$BUILD/bench/fanout_load" 127.0.0.1 "$rtsp" \
      /live/test "$n" "$WINDOW" "$spid" "$BPS" | tee -a "$RESULTS" >&2
    cleanup
  done
done
show_load after

kv_awk '
  BEGIN {
    printf "| %-15s | %5s | %9s | %9s | %8s | %8s | %8s | %9s | %8s | %8s | %12s | %14s |\n", "server", "N", "CPU-s/GB",
      "agg Mb/s", "min Mb/s", "RSS MB", "KB/plr", "full rate", "lost pk", "playing", "key ms p50/p95/max",
      "scrape ms p50/max"
    print "|-----------------|-------|-----------|-----------|----------|----------|----------|-----------|----------|----------|--------------------|----------------|"
  }
  {
    printf "| %-15s | %5s | %9s | %9s | %8s | %8s | %8s | %8s%% | %8s | %8s | %s/%s/%s | %s/%s |\n", v("server"), v("N"),
      v("cpu_s_per_GB"), v("agg_Mbps"), v("min_Mbps"), v("rss_MB"), v("KB_per_player"), v("full_rate_pct"),
      v("lost_pkts"), v("playing"), v("key_ms_p50"), v("key_ms_p95"), v("key_ms_max"), v("scrape_p50_ms"), v("scrape_max_ms")
  }' "$RESULTS"
scrape_ratios "$RESULTS"
