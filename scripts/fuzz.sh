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

mkdir -p build-fuzz/crashes
# One target per processor at a time, each for the whole given time.
run_target() {
  local name=$1 target="fuzz_$1"
  local corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz: $target for ${seconds}s" >&2
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/crashes/$target-" -print_final_stats=1 \
    "$corpus" "testdata/fuzz/$name" 2>"build-fuzz/$target.log"
}
names=(agent_request private_key json_readers text)
pids=()
for name in "${names[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  run_target "$name" &
  pids+=($!)
done

status=0
for i in "${!names[@]}"; do
  target="fuzz_${names[i]}"
  if ! wait "${pids[i]}"; then
    echo "fuzz: $target failed; see build-fuzz/$target.log and build-fuzz/crashes/" >&2
    tail -40 "build-fuzz/$target.log" >&2
    status=1
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE" "build-fuzz/$target.log" >&2 || true
done
exit "$status"
