#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent and non-interactive; refreshes the package index only when something
# is missing. Run as root (or with sudo) on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  clang clang-format libclang-rt-14-dev
  libssl-dev nlohmann-json3-dev libsimdjson-dev libcurl4-openssl-dev libzip-dev libpng-dev
  libasio-dev libcli11-dev libpcre2-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev nginx-light
  libbenchmark-dev
  help2man dpkg-dev file
  gpsd libgps-dev
  libsdbus-c++-dev dbus-daemon python3-dbusmock
  libpcap-dev libpugixml-dev tshark
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
