#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a bounded time, all at
# once. Exits non-zero on any finding (crash, hang, leak, memory past the limit); the
# input that caused it is kept in BUILD_DIR/fuzz-findings.
#
# Usage: fuzz/run.sh [BUILD_DIR]      (default build-fuzz)
#   FUZZ_SECONDS  time per harness, default 60
#   FUZZERS       the harnesses to run, default all (e.g. "plan plist")
#   FUZZ_JOBS     how many run at the same time, default the number of processors
#
# New inputs go to BUILD_DIR/corpus/NAME, which later runs start from; the seeds in
# fuzz/corpus/NAME and the hostile-size inputs made below are read, never written.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}

# The harnesses, their largest inputs and dictionaries: fuzz/fuzzers.txt.
declare -A max_lengths=() dictionaries=()
all_fuzzers=
while read -r name max_length dictionary _; do
  [[ -z $name || $name == \#* ]] && continue
  all_fuzzers+=" $name"
  max_lengths[$name]=$max_length
  dictionaries[$name]=$dictionary
done <fuzz/fuzzers.txt
fuzzers=${FUZZERS:-$all_fuzzers}
for name in $fuzzers; do
  if [[ -z ${max_lengths[$name]:-} ]]; then
    echo "unknown fuzzer: $name (fuzz/fuzzers.txt lists$all_fuzzers)" >&2
    exit 2
  fi
done

mkdir -p "$build_dir"
log=$build_dir/fuzz-build.log
if ! {
  scripts/setup.sh &&
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++ -DTAMBLOR_FUZZ=ON \
      -DTAMBLOR_BUILD_TESTS=OFF -DTAMBLOR_BUILD_BENCHMARKS=OFF &&
    cmake --build "$build_dir" --target fuzzers
} >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "fuzz: build failed (full log: $log)" >&2
  exit 1
fi

findings=$build_dir/fuzz-findings
mkdir -p "$findings"

# Inputs at hostile sizes, made afresh each run rather than kept in the repository.
# libFuzzer grows its inputs slowly, so a short run would not reach them by itself; they
# are run once each before fuzzing, under the same limits, and not mutated further.
hostile=$build_dir/fuzz-hostile
rm -rf "$hostile"
perl fuzz/hostile-inputs.pl "$hostile"

run_one() {
  local name=$1
  local fuzzer=$build_dir/fuzz/${name}_fuzzer
  local corpus=$build_dir/corpus/$name
  local log=$build_dir/fuzz-$name.log
  local limits=(-rss_limit_mb=2048 -artifact_prefix="$findings/$name-")
  local options=()
  if [[ ${dictionaries[$name]} != - ]]; then options+=(-dict="fuzz/${dictionaries[$name]}"); fi
  mkdir -p "$corpus"
  rm -f "$findings/$name-"*
  : >"$log"
  # The sanitizers, and libFuzzer's hooks on every strcmp and memcmp, slow the parts not
  # built here (libplist, OpenSSL) some twenty times, and a binary list whose objects share
  # their references reaches the reader's bound of decoded values in some 2 s on an idle
  # core, five times that on a busy CI machine: every input gets 30 s. A hang or a
  # blow-up still far exceeds it.
  if [[ -d $hostile/$name ]]; then
    "$fuzzer" "${limits[@]}" -timeout=30 "$hostile/$name"/* >>"$log" 2>&1 || return
  fi
  "$fuzzer" "$corpus" "fuzz/corpus/$name" "${options[@]}" "${limits[@]}" -timeout=30 \
    -max_total_time="$seconds" -max_len="${max_lengths[$name]}" -print_final_stats=1 \
    >>"$log" 2>&1
}

declare -A pids=()
status=0
finish() {
  local name=$1
  local log=$build_dir/fuzz-$name.log
  if wait "${pids[$name]}"; then
    echo "fuzz: $name: no findings in ${seconds}s;" \
      "$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" |
        sed 's/^stat::\([a-z_]*\): */\1=/' | tr '\n' ' ')"
  else
    status=1
    echo "fuzz: $name: FINDING (log: $log)" >&2
    grep -E -A 30 '^==[0-9]+==|ERROR: libFuzzer|SUMMARY:|runtime error' "$log" | head -n 60 >&2
    local inputs
    inputs=$(find "$findings" -maxdepth 1 -name "$name-*")
    if [[ -n $inputs ]]; then
      while read -r input; do echo "fuzz:   input: $input" >&2; done <<<"$inputs"
    else
      grep -E '^Running: ' "$log" | tail -n 1 | sed 's/^Running: /fuzz:   input: /' >&2 || true
    fi
  fi
  unset "pids[$name]"
}

for name in $fuzzers; do
  # Wait for the oldest running harness when all slots are taken.
  while ((${#pids[@]} >= jobs)); do
    for running in $fuzzers; do
      if [[ -n ${pids[$running]:-} ]]; then
        finish "$running"
        break
      fi
    done
  done
  run_one "$name" &
  pids[$name]=$!
done
for name in $fuzzers; do
  if [[ -n ${pids[$name]:-} ]]; then finish "$name"; fi
done
exit "$status"
