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
  libgtest-dev libgmock-dev libcpp-httplib-dev nginx-light openssl  # openssl: test certificates
  libbenchmark-dev
  help2man man-db doxygen dpkg-dev file lintian  # man pages (made, rendered), API reference; the Debian packages, their checks
  gpsd
  libsdbus-c++-dev dbus-daemon python3-dbusmock bluez  # bluetoothd, which `vellble scan` talks to outside the tests
  libsystemd-dev libtomlplusplus-dev systemd  # vellbled: sd_notify, its configuration file; systemd-analyze verify of its unit
  libpcap-dev libpugixml-dev zlib1g-dev tshark  # recordings: pcap, GPX, compressed logs
  nodejs chromium fonts-wqy-microhei  # the drive report's tests: Node.js, the browser, CJK glyphs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
else
  echo "setup: installing ${missing[*]}"
  # tshark's wireshark-common asks whether to install dumpcap set-uid; the
  # tests read files only, so no.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    "${sudo_cmd[@]}" debconf-set-selections
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Debian's nodejs comes without npm; a Node.js that brings its own has it.
if ! command -v npm > /dev/null; then
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends npm
fi

# The drive report's chart library (built into the tool) and the browser
# driver of its tests, at the versions package-lock.json pins. The browser is
# Debian's chromium above: puppeteer-core downloads none.
# Installed again only when the lock file changed, so that a build made since
# sees the same files and has nothing to redo.
cd "$(dirname "$0")/.."
if ! cmp -s package-lock.json node_modules/.vellble-installed-lock 2>/dev/null; then
  npm ci --no-audit --no-fund --prefer-offline
  cp package-lock.json node_modules/.vellble-installed-lock
else
  echo "setup: node_modules matches package-lock.json"
fi
