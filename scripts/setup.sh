#!/usr/bin/env bash
# Installs every Debian package needed to build camrelay and run its tests.
# Idempotent: apt is touched only when something is missing.
set -euo pipefail

PKGS=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libfmt-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  ffmpeg
  python3 python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-rtsp-server-1.0
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  vlc-bin vlc-plugin-base
  curl wrk
  # the package test: dpkg-shlibdeps, systemd-analyze verify, groff
  dpkg-dev systemd groff-base
  chromium nodejs
  # the registry on disk and in a cluster, metrics, audio transcoding
  libsqlite3-dev etcd-server etcd-client prometheus
  libavcodec-dev libswresample-dev libavutil-dev
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The watch page's player (mpegts.js), pinned by its lock file: the build
# puts it into the program, and the browser tests play with it.
web="$(dirname "$0")/../src/app/watch"
if [ ! -f "$web/node_modules/mpegts.js/dist/mpegts.js" ]; then
  command -v npm >/dev/null || { SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"; $SUDO apt-get install -y -q npm; }
  (cd "$web" && npm ci --no-audit --no-fund --ignore-scripts)
fi
[ -f "$web/node_modules/mpegts.js/dist/mpegts.js" ] || { echo "mpegts.js did not install" >&2; exit 1; }
