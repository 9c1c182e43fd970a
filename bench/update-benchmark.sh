#!/usr/bin/env bash
# The update benchmark: how long the user waits, from the moment the app has quit until
# the new version runs, against the work that no update can avoid.
#
#   bench/update-benchmark.sh [RESULTS_DIR]      (default bench/results; run as root)
#   RENDER_ONLY=1 bench/update-benchmark.sh [RESULTS_DIR]
#       makes results.md and the chart again from RESULTS_DIR/results.tsv
#
# Environment: RUNS (default 5), WORKLOADS (default "small large"), BUILD_DIR (default
# build-bench, configured as a Release build when it does not exist yet); PROGRAMS=DIR
# measures the programs of DIR/bin and DIR/libexec instead (an earlier build, to compare).
#
# For each workload (small: about 50 MB in 2,000 files; large: about 1 GiB in 20,000 files
# of mixed sizes) it makes Tamblor 1.0 installed and Tamblor 2.0 in a squashfs image, both
# signed with a test PKI, and then, RUNS times:
#   - the real updater from an installed prefix, end to end until it exits 0, with the
#     parent already gone, and its peak resident memory (its own, and the largest of the
#     tools it ran);
#   - the same run inside the benchmark's helper, each phase timed as the updater's own
#     code reports it;
#   - the baseline with standard tools: openssl dgst -sha256 of the image, cp -a of the
#     bundle out of the mounted image, and openssl dgst -sha256 of the bundle's files four
#     times (installed app, mounted bundle, the copy twice), one thread as a plain
#     script would do it. The baseline mounts the image the fastest way there is, with the
#     kernel (mount -o loop), falling back to squashfuse where it cannot.
# Each figure is the median of the runs. Caches are warm: the data was just written, as
# it is when an update has just been downloaded. Writes RESULTS_DIR/results.md,
# RESULTS_DIR/results.tsv (every run) and RESULTS_DIR/update-benchmark.png. Generated data
# lives under /tmp and is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
results_dir=$(realpath -m "${1:-bench/results}")
runs=${RUNS:-5}
workloads=${WORKLOADS:-small large}
build_dir=${BUILD_DIR:-build-bench}
render_only=${RENDER_ONLY:-}

if [ -z "$render_only" ] && [ "$(id -u)" -ne 0 ]; then
  echo "update-benchmark: run as root (the updater mounts disk images)" >&2
  exit 1
fi
for program in openssl gnuplot mksquashfs squashfuse; do
  command -v "$program" >/dev/null || { echo "update-benchmark: $program is missing (scripts/setup.sh)" >&2; exit 1; }
done

if [ -z "$render_only" ] && [ -z "${PROGRAMS:-}" ]; then
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMBLOR_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build_dir" --target TamblorUpdater tamblor-codesign tool_hdiutil tool_ditto \
    tool_open update_bench >/dev/null
fi

source "$source_dir/scripts/volumes.sh"
work=$(mktemp -d /tmp/tamblor-update-bench-XXXXXX)
# The mount points of this benchmark's images.
our_mounts() { volumes_of_images_in "$work"; }
cleanup() {
  # Whatever a failed run left mounted.
  if [ -x "${hdiutil:-}" ]; then detach_volumes_of_images_in "$hdiutil" "$work"; fi
  rm -rf "$work"
}
trap cleanup EXIT

cores=$(nproc)
if [ -n "$render_only" ]; then
  raw=$results_dir/results.tsv
  workloads=$(awk -F'\t' 'NR > 1 && !seen[$1]++ { printf "%s ", $1 }' "$raw")
  runs=$(awk -F'\t' 'NR > 1 && $2 > m { m = $2 } END { print m }' "$raw")
  cores=$(awk -F'\t' '$3 == "cores" { c = $4 } END { print c ? c : "?" }' "$raw")
  baseline_mount=$(awk -F'\t' '$3 == "baseline_kernel_mount" { k = $4 } END { print k == "" ? "an unrecorded method" : k ? "kernel" : "squashfuse" }' "$raw")
else
prefix=$work/prefix
if [ -n "${PROGRAMS:-}" ]; then
  mkdir -p "$prefix"
  cp -a "$PROGRAMS/bin" "$PROGRAMS/libexec" "$prefix/"
else
  cmake --install "$build_dir" --prefix "$prefix" >/dev/null
  # Beside the updater, so that it finds the same tools and trusted roots.
  cp "$build_dir/bin/update_bench" "$prefix/bin/"
fi
bench=$prefix/bin/update_bench
hdiutil=$prefix/libexec/tamblor/hdiutil
"$source_dir/tests/support/make-test-pki.sh" "$work/pki" "$prefix/share/tamblor/trusted-signers.pem" >/dev/null
team=$(openssl x509 -in "$work/pki/developer.pem" -noout -subject -nameopt multiline |
  sed -n 's/^ *organizationalUnitName *= *//p')
sign() {
  "$prefix/bin/tamblor-codesign" sign --key "$work/pki/developer.key" \
    --cert "$work/pki/developer.pem" --chain "$work/pki/chain.pem" "$1"
}

now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }'; }
hash_tree() { find "$1" -type f -print0 | xargs -0 -r openssl dgst -sha256 >/dev/null; }

mkdir -p "$results_dir"
raw=$work/results.tsv
printf 'workload\trun\tfigure\tvalue\n' > "$raw"
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >> "$raw"; }

echo "Update benchmark: $runs runs per workload, $cores cores, warm page cache"
echo "  $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), kernel $(uname -r)"

for workload in $workloads; do
  dir=$work/$workload
  apps=$dir/Applications
  downloads=$dir/Downloads
  mkdir -p "$apps" "$downloads" "$dir/source"
  echo
  echo "== $workload workload"
  start=$(now)
  "$bench" generate "$workload" 1.0 100 "$dir/launches.log" "$dir/pristine/Tamblor.app" |
    sed 's/^/  installed 1.0: /'
  "$bench" generate "$workload" 2.0 200 "$dir/launches.log" "$dir/source/Tamblor.app" |
    sed 's/^/  new 2.0: /'
  sign "$dir/pristine/Tamblor.app"
  sign "$dir/source/Tamblor.app"
  "$hdiutil" create -srcfolder "$dir/source" "$dir/image.dmg"
  rm -rf "$dir/source"
  image_bytes=$(stat -c %s "$dir/image.dmg")
  checksum=$(openssl dgst -sha256 -r "$dir/image.dmg" | cut -d' ' -f1)
  echo "  image: $((image_bytes / 1048576)) MiB (zstd squashfs); prepared in $(elapsed "$start") s"
  record "$workload" 0 image_bytes "$image_bytes"
  record "$workload" 0 cores "$cores"
  record "$workload" 0 bundle_bytes "$(du -sb "$dir/pristine/Tamblor.app" | cut -f1)"

  # Tamblor 1.0 installed and the image downloaded, as the app leaves them for the updater.
  prepare() {
    rm -rf "$apps/Tamblor.app" "$apps"/.Tamblor-* "$dir/status.json"
    cp -a "$dir/pristine/Tamblor.app" "$apps/Tamblor.app"
    # A copy, since the updater removes it: freeing its blocks is part of the clean-up.
    cp "$dir/image.dmg" "$downloads/Tamblor-2.0.dmg"
    cat > "$dir/plan.json" <<PLAN
{"dmgPath": "$downloads/Tamblor-2.0.dmg", "targetAppPath": "$apps/Tamblor.app",
 "expectedBundleIdentifier": "com.tamblor.app", "expectedTeamIdentifier": "$team",
 "expectedVersion": "2.0", "expectedBuild": "200", "expectedSHA256": "$checksum",
 "statusPath": "$dir/status.json"}
PLAN
    : > "$dir/launches.log"
    sync
  }
  check_updated() {
    grep -q '"succeeded":true' "$dir/status.json" || { echo "update-benchmark: the update failed" >&2; exit 1; }
    grep -q '<string>2.0</string>' "$apps/Tamblor.app/Contents/Info.plist"
    for _ in $(seq 100); do [ -s "$dir/launches.log" ] && break; sleep 0.05; done
    grep -q "Tamblor 2.0 started" "$dir/launches.log" || { echo "update-benchmark: no relaunch" >&2; exit 1; }
    # The loop device of a kernel mount goes away a moment after the unmount.
    for _ in $(seq 20); do [ -z "$(our_mounts)" ] && break; sleep 0.05; done
    if [ -n "$(our_mounts)" ]; then echo "update-benchmark: the image stayed mounted" >&2; exit 1; fi
  }

  for run in $(seq "$runs"); do
    # The real updater.
    prepare
    read -r _ seconds _ status _ own_kib _ tree_kib < <("$bench" run "$prefix/bin/TamblorUpdater" "$dir/plan.json")
    if [ "$status" != 0 ]; then echo "update-benchmark: the updater exited with $status" >&2; exit 1; fi
    check_updated
    record "$workload" "$run" update "$seconds"
    record "$workload" "$run" load "$(cut -d' ' -f1 /proc/loadavg)"
    record "$workload" "$run" updater_kib "$own_kib"
    record "$workload" "$run" tree_kib "$tree_kib"

    # The same transaction, phase by phase.
    prepare
    while read -r phase value; do record "$workload" "$run" "$phase" "$value"; done \
      < <("$bench" phases "$dir/plan.json")
    check_updated

    # The baseline with standard tools.
    prepare
    start=$(now); openssl dgst -sha256 "$downloads/Tamblor-2.0.dmg" >/dev/null
    record "$workload" "$run" base_checksum "$(elapsed "$start")"
    start=$(now); hash_tree "$apps/Tamblor.app"
    record "$workload" "$run" base_hash_installed "$(elapsed "$start")"
    mount_point=$dir/baseline-volume
    mkdir -p "$mount_point"
    if mount -t squashfs -o ro,loop "$downloads/Tamblor-2.0.dmg" "$mount_point" 2>/dev/null; then
      baseline_mount=kernel
      record "$workload" "$run" baseline_kernel_mount 1
    else
      squashfuse -o ro "$downloads/Tamblor-2.0.dmg" "$mount_point"
      baseline_mount=squashfuse
      record "$workload" "$run" baseline_kernel_mount 0
    fi
    start=$(now); hash_tree "$mount_point/Tamblor.app"
    record "$workload" "$run" base_hash_image "$(elapsed "$start")"
    start=$(now); cp -a "$mount_point/Tamblor.app" "$apps/.baseline-copy.app"
    record "$workload" "$run" base_copy "$(elapsed "$start")"
    "$hdiutil" detach "$mount_point"
    start=$(now); hash_tree "$apps/.baseline-copy.app"
    record "$workload" "$run" base_hash_copy "$(elapsed "$start")"
    start=$(now); hash_tree "$apps/.baseline-copy.app"
    record "$workload" "$run" base_hash_swapped "$(elapsed "$start")"
    rm -rf "$apps/.baseline-copy.app"

    awk -F'\t' -v w="$workload" -v r="$run" '$1 == w && $2 == r { v[$3] = $4 }
      END { b = v["base_checksum"] + v["base_copy"] + v["base_hash_installed"] + v["base_hash_image"] + v["base_hash_copy"] + v["base_hash_swapped"]
            printf "  run %d: update %.2f s, baseline %.2f s, ratio %.2f, updater peak %.1f MiB\n", r, v["update"], b, v["update"] / b, v["updater_kib"] / 1024 }' "$raw"
  done
  rm -rf "$dir"
done

cp "$raw" "$results_dir/results.tsv"
fi

# Medians, the table and the chart.
summary=$work/summary.tsv
awk -F'\t' 'NR > 1 { key = $1 "\t" $3; n[key]++; v[key, n[key]] = $4 }
  END {
    for (key in n) {
      m = n[key]; for (i = 1; i <= m; i++) a[i] = v[key, i]
      for (i = 2; i <= m; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
      print key "\t" ((m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2)
    }
  }' "$raw" > "$summary"
# fig WORKLOAD EXPRESSION: an awk expression over the medians, e.g. "update / 2".
fig() {
  awk -F'\t' -v w="$1" -v e="$2" '$1 == w { v[$2] = $3 }
    END {
      v["baseline"] = v["base_checksum"] + v["base_copy"] + v["base_hashes"]
      split(e, t, " ")
      if (e ~ / \/ /) { printf "%.4f", v[t[1]] / v[t[3]]; exit }
      printf "%.4f", v[e]
    }' <(awk -F'\t' '{ print } $2 ~ /^base_hash_/ { h[$1] += $3 } END { for (w in h) print w "\tbase_hashes\t" h[w] }' "$summary")
}
phases="checksum validate_installed attach find validate_image copy validate_copy swap validate_swapped detach status relaunch cleanup"
model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
{
  echo "Update benchmark: medians of $runs runs, warm page cache, $cores cores ($model), Linux $(uname -r), $(date -u -r "$raw" +%Y-%m-%d). The baseline mounted the image with $baseline_mount."
  echo
  printf '| |'; for w in $workloads; do printf ' %s |' "$w"; done; echo
  printf '|---|'; for _ in $workloads; do printf -- '---:|'; done; echo
  line() {  # line LABEL PRINTF-FORMAT EXPRESSION [SCALE]
    printf '| %s |' "$1"
    for w in $workloads; do printf " $2 |" "$(awk -v x="$(fig "$w" "$3")" -v s="${4:-1}" 'BEGIN { print x * s }')"; done
    echo
  }
  line "bundle size (MB)" "%.0f" bundle_bytes 1e-6
  line "image size (MB)" "%.0f" image_bytes 1e-6
  line "**whole update, end to end (s)**" "**%.2f**" update
  line "baseline: openssl, cp -a, openssl ×4 (s)" "%.2f" baseline
  line "**update / baseline**" "**%.2f**" "update / baseline"
  line "**updater peak memory (MiB)**" "**%.1f**" updater_kib 0.0009765625
  line "load average of the machine after the update (1 min)" "%.1f" load
  line "peak reported by wait4 for the updater and its tools (MiB)" "%.1f" tree_kib 0.0009765625
  for p in $phases; do line "phase: $p (s)" "%.3f" "$p"; done
  line "baseline: openssl dgst -sha256 image (s)" "%.3f" base_checksum
  line "baseline: cp -a out of the mounted image (s)" "%.3f" base_copy
  line "baseline: openssl dgst -sha256 bundle files ×4 (s)" "%.3f" base_hashes
} > "$results_dir/results.md"
echo
cat "$results_dir/results.md"

# One panel per workload: the baseline's parts, the updater's phases, the whole update.
chart_data=$work/chart.dat
for w in $workloads; do
  g() { fig "$w" "$1"; }
  sum() { local t=0; for f in "$@"; do t=$(awk -v a="$t" -v b="$(g "$f")" 'BEGIN { print a + b }'); done; echo "$t"; }
  echo "# $w: label checksum hashing copy mount rest whole"
  printf '"baseline" %s %s %s 0 0 0\n' "$(g base_checksum)" "$(g base_hashes)" "$(g base_copy)"
  printf '"by phase" %s %s %s %s %s 0\n' "$(g checksum)" \
    "$(sum validate_installed validate_image validate_copy validate_swapped)" "$(g copy)" \
    "$(sum attach find detach)" "$(sum swap status relaunch cleanup)"
  printf '"whole update" 0 0 0 0 0 %s\n' "$(g update)"
  printf '\n\n'
done > "$chart_data"
panels=$(wc -w <<< "$workloads")
{
  echo "set terminal pngcairo size $((460 * panels)),420 font 'sans,10'"
  echo "set output '$results_dir/update-benchmark.png'"
  echo "set multiplot layout 1,$panels title 'Update time, medians of $runs runs ($cores cores, warm cache)'"
  echo "set style data histograms; set style histogram rowstacked; set style fill solid 0.85 border -1"
  echo "set boxwidth 0.6; set ylabel 'seconds'; set yrange [0:*]; set key top right font ',8'; set grid ytics; set offsets 0, 0, graph 0.45, 0"
  i=0
  for w in $workloads; do
    echo "set title '$w workload: update / baseline = $(fig "$w" "update / baseline" | xargs printf '%.2f')'"
    echo "plot '$chart_data' index $i using 2:xtic(1) title 'checksum' lc rgb '#4e79a7', '' index $i using 3 title 'signature hashing' lc rgb '#f28e2b', '' index $i using 4 title 'copy' lc rgb '#59a14f', '' index $i using 5 title 'attach, find, detach' lc rgb '#b07aa1', '' index $i using 6 title 'swap, status, relaunch, clean-up' lc rgb '#9c755f', '' index $i using 7 title 'whole update (end to end)' lc rgb '#e15759'"
    i=$((i + 1))
  done
  echo "unset multiplot"
} | gnuplot
echo
echo "Wrote $results_dir/results.md, results.tsv and update-benchmark.png"
