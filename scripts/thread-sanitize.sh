#!/usr/bin/env bash
# Builds the tests that run work on several threads (the worker pool, and the removal,
# copy and signature hashing on it) with ThreadSanitizer, and runs them. A race in a test
# or in a tool it runs fails that test.
# Usage: scripts/thread-sanitize.sh [BUILD_DIR]      (default build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-tsan}

scripts/setup.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMBLOR_THREAD_SANITIZE=ON -DTAMBLOR_BUILD_BENCHMARKS=OFF
# Only these tests' programs; the tools they run come with them.
cmake --build "$build_dir" --target WorkerPool_test ActingUser_test FileManager_test \
  SealedTree_test Verification_test ditto_test tamblor-codesign_test
TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" ctest --test-dir "$build_dir" \
  -R '^(WorkerPool|ActingUser|RemoveItem|MoveItem|Ditto|WalkTest|WalkComparisonTest|SignatureTest|CodesignToolTest)\.' \
  --output-on-failure -j "$(nproc)"
