#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  g++ cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  # core libraries
  libboost1.81-dev libboost-filesystem1.81-dev
  libcurl4-openssl-dev zlib1g-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev
  libkeyutils-dev keyutils libsecret-1-dev
  libavahi-client-dev libarchive-dev libbrotli-dev brotli
  libcpp-httplib-dev
  # window, web view and tray
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # test-time services and peers
  xvfb xauth dbus dbus-x11 gnome-keyring avahi-daemon avahi-utils iproute2
  python3 python3-dissononce python3-zeroconf
  xdotool zbar-tools
  xclip
  # the download benchmark's yardstick
  curl
  # fuzzing: clang finds libFuzzer, which its compiler runtime package holds
  clang-14 libclang-rt-14-dev
)

# Node.js and npm for the front end: Debian's (Node 18, npm 9) unless a node is already installed, such as a
# newer one from another source, which is kept.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end packages, from the lock file, once the front end exists.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$root/frontend/package-lock.json" ]; then
  (cd "$root/frontend" && npm ci --no-audit --no-fund --loglevel=error)
fi
