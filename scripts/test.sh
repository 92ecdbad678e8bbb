#!/usr/bin/env bash
# Sets everything up, then configures, builds and runs the tests of each
# configuration once, through its workflow preset (CMakePresets.json): a normal
# build with every test, a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (with the fuzz targets and the crash tests' kill
# points) running every test again, and a ThreadSanitizer build of the tests
# that start threads. The sanitizer builds stop at the first report.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
for preset in release asan tsan; do
  echo "== $preset: configure, build and test"
  cmake --workflow --preset "$preset"
done
