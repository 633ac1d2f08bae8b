#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the app needs.
# Used by the README's two commands and by CI, so there is one list to keep.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev libpoppler-glib-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  # headless runs and end-to-end tests
  xvfb xauth xdotool imagemagick poppler-utils x11-utils libgl1-mesa-dri
  dbus-daemon openbox xdg-utils file python3 weston
  # benchmarks: the peers, and curl beside the app's download (over HTTPS from nginx, with a
  # certificate that openssl makes for the run)
  surf chromium curl nginx openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  # Debian starts a package's service when it is installed: nginx would then serve port 80 for
  # good, where the benchmark only wants the program. Services stay stopped while we install
  # (Debian's policy-rc.d hook), unless the machine already has a policy of its own.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  fi
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
