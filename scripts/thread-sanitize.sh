#!/usr/bin/env bash
# Builds the tests that run work on several threads (the worker pool, and the removal,
# copy, signature hashing and tree records on it; ctest label `threads`) with ThreadSanitizer, and runs
# them. A race in a test
# or in a tool it runs fails that test.
# Usage: scripts/thread-sanitize.sh [BUILD_DIR]      (default build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-tsan}

scripts/setup.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMBLOR_THREAD_SANITIZE=ON -DTAMBLOR_BUILD_BENCHMARKS=OFF
# The tests labelled `threads` (tests/CMakeLists.txt), and the tools they run.
cmake --build "$build_dir" --target thread_tests
TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" ctest --test-dir "$build_dir" \
  -L threads --output-on-failure -j "$(nproc)"
