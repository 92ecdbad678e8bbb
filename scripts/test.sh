#!/usr/bin/env bash
# Sets everything up, then builds and runs every test three times: a normal
# build, a build with AddressSanitizer and UndefinedBehaviorSanitizer, and one
# with ThreadSanitizer; the sanitizer builds stop at the first report.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
for preset in release asan tsan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset"
done
