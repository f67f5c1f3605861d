#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang (build-fuzz/) and runs each
# for the given number of seconds (default 60) from its seed corpus in
# testdata/fuzz/. New inputs go to build-fuzz/corpus/<target>/, crashes to
# build-fuzz/crashes/. Exit status 1 when any target found a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDORV_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_agent_request fuzz_private_key \
  fuzz_json_readers fuzz_text

status=0
mkdir -p build-fuzz/crashes
for pair in agent_request:agent_request private_key:private_key json_readers:json_readers text:text; do
  target="fuzz_${pair%%:*}"
  seeds="testdata/fuzz/${pair##*:}"
  corpus="build-fuzz/corpus/${pair%%:*}"
  mkdir -p "$corpus"
  echo "fuzz: $target for ${seconds}s" >&2
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/crashes/$target-" -print_final_stats=1 \
    "$corpus" "$seeds" 2>"build-fuzz/$target.log"; then
    echo "fuzz: $target failed; see build-fuzz/$target.log and build-fuzz/crashes/" >&2
    tail -40 "build-fuzz/$target.log" >&2
    status=1
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE" "build-fuzz/$target.log" >&2 || true
done
exit "$status"
