#!/usr/bin/env bash
# Runs each libFuzzer target from its committed seed corpus, fuzz/corpus/<target>/,
# for a fixed total time: the targets of the asan build (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, the fuzzer's coverage over the whole library)
# run side by side, as many at a time as there are processors. Inputs the fuzzer
# finds go to a scratch folder, never into the committed corpus; a crash stops
# the script with its input saved as build/asan/<target>-crash-*.
#   VELLBLE_FUZZ_TOTAL    wall-clock seconds for all the targets (default 150)
#   VELLBLE_FUZZ_TARGETS  the targets to run (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

total=${VELLBLE_FUZZ_TOTAL:-150}
targets=(${VELLBLE_FUZZ_TARGETS:-fuzz_message fuzz_capture fuzz_import fuzz_refdata fuzz_receiver fuzz_download fuzz_regex fuzz_gpsd_report fuzz_bluez_message})
build=build/asan

echo "== fuzz: configure and build (the asan preset)"
cmake --preset asan >/dev/null
cmake --build --preset asan --target "${targets[@]}"

# Rounds of as many targets as there are processors share the total time.
jobs=$(nproc)
(( jobs > ${#targets[@]} )) && jobs=${#targets[@]}
rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
seconds=$(( total / rounds ))
(( seconds < 10 )) && seconds=10

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fuzz_one() {
  local target=$1
  mkdir -p "$scratch/$target"
  # Inputs as long as the target's largest seed (JSON nested 100,000 levels is
  # about 240 KB), and at least 4 KiB.
  local largest max_len
  largest=$(find "fuzz/corpus/$target" -type f -printf '%s\n' | sort -n | tail -n 1)
  max_len=$(( ${largest:-0} > 4096 ? largest : 4096 ))
  "$build/fuzz/$target" "$scratch/$target" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$build/$target-" -print_final_stats=1 >"$scratch/$target.log" 2>&1
}

echo "== fuzz: ${#targets[@]} targets, $jobs at a time, $seconds s each"
failed=()
for (( i = 0; i < ${#targets[@]}; i += jobs )); do
  batch=("${targets[@]:i:jobs}")
  pids=()
  for target in "${batch[@]}"; do fuzz_one "$target" & pids+=($!); done
  for j in "${!batch[@]}"; do
    target=${batch[$j]}
    if wait "${pids[$j]}"; then
      echo "-- $target"
      grep -E '^(INFO: seed corpus|stat::number_of_executed_units|stat::peak_rss_mb|Done )' \
        "$scratch/$target.log" || true
    else
      tail -n 120 "$scratch/$target.log"
      failed+=("$target")
    fi
  done
done
if (( ${#failed[@]} )); then
  echo "fuzz: ${failed[*]} failed; the inputs are in $build/<target>-*" >&2
  exit 1
fi
