#!/usr/bin/env bash
# Builds and runs the whole test suite: the hardened normal build (build/), an
# AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/), a
# ThreadSanitizer build of the multi-threaded agent's tests (build-tsan/; the
# suites it runs are DORV_TSAN_SUITES in CMakeLists.txt), the program alone
# without any test dependency (build-min/), and a short run of every fuzz
# target (build-fuzz/). Warnings are errors in every build. The checks of the
# tree (layering, completions, man page, package) run in the normal build.
#
# Every build compiles its sources in batches (CMake's unity build): the
# headers every file includes (nlohmann, fmt, gtest) are then parsed once per
# batch instead of once per file. Line tables (-g1) are all a failure's stack
# trace needs.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
# One test more than there are processors: a good part of the suite waits on
# timers, terminals and child processes rather than computing.
test_jobs=$((jobs + 1))
batched=(-DCMAKE_UNITY_BUILD=ON -DDORV_WERROR=ON)
# The same options as setup.sh's build, so that what it built is up to date.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  "${batched[@]}" >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$test_jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDORV_SANITIZE=ON "${batched[@]}" >/dev/null
# The sanitizer builds compile what their tests run, not the benchmarks.
cmake --build build-asan -j "$jobs" --target dorv dorv-vault dorv_unit_tests dorv_e2e_tests manpage
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$test_jobs")

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORV_TSAN=ON "${batched[@]}" >/dev/null
cmake --build build-tsan -j "$jobs" --target dorv dorv-vault dorv_tsan_unit_tests dorv_tsan_e2e_tests
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$test_jobs")

# What this build shows is that the program builds and links without any
# test dependency; the optimised compile of the same sources is build/'s.
cmake -S . -B build-min -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DBUILD_TESTING=OFF \
  "${batched[@]}" >/dev/null
cmake --build build-min -j "$jobs" --target dorv

./scripts/fuzz.sh "${DORV_FUZZ_SECONDS:-15}"
