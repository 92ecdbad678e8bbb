#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (with AddressSanitizer and
# UndefinedBehaviorSanitizer; no tests, benchmarks or tool) and runs each from
# its committed seed corpus, fuzz/corpus/<target>/, for a short while. Inputs
# the fuzzer finds go to a scratch folder, never into the committed corpus; a
# crash stops the script with its input saved as build/fuzz/<target>-crash-*.
#   VELLBLE_FUZZ_SECONDS  time per target (default 30)
#   VELLBLE_FUZZ_TARGETS  the targets to run (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${VELLBLE_FUZZ_SECONDS:-30}
targets=(${VELLBLE_FUZZ_TARGETS:-fuzz_message fuzz_capture fuzz_import fuzz_refdata fuzz_receiver fuzz_download fuzz_regex})
build=build/fuzz

echo "== fuzz: configure and build"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELLBLE_FUZZ=ON -DVELLBLE_BUILD_TESTS=OFF -DVELLBLE_BUILD_BENCH=OFF \
  -DVELLBLE_BUILD_TOOLS=OFF -DVELLBLE_INSTALL=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in "${targets[@]}"; do
  echo "== fuzz: $target for $seconds s"
  mkdir -p "$scratch/$target"
  log="$scratch/$target.log"
  # Inputs as long as the target's largest seed (JSON nested 100,000 levels is
  # about 240 KB), and at least 4 KiB.
  largest=$(find "fuzz/corpus/$target" -type f -printf '%s\n' | sort -n | tail -n 1)
  max_len=$(( ${largest:-0} > 4096 ? largest : 4096 ))
  if ! "$build/fuzz/$target" "$scratch/$target" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$build/$target-" -print_final_stats=1 >"$log" 2>&1; then
    tail -n 120 "$log"
    echo "fuzz: $target failed; the input is in $build/$target-*" >&2
    exit 1
  fi
  grep -E '^(INFO: seed corpus|stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$log" || true
done
