#!/usr/bin/env bash
# The update benchmark: how long the user waits, from the moment the app has quit until
# the new version runs, against the work that no update can avoid; as root, who mounts
# images with the kernel, and as an ordinary user, who mounts them through FUSE.
#
#   bench/update-benchmark.sh [RESULTS_DIR]      (default bench/results; run as root)
#   RENDER_ONLY=1 bench/update-benchmark.sh [RESULTS_DIR]
#       makes results.md and the chart again from RESULTS_DIR/results.tsv
#
# Environment: RUNS (default 5), WORKLOADS (default "small large"), BUILD_DIR (default
# build-bench, configured as a Release build when it does not exist yet); PROGRAMS=DIR
# measures the programs of DIR/bin and DIR/libexec instead (an earlier build, to compare);
# TAMBLOR_TEST_USER, the ordinary user (default tamblor-ci, see scripts/ordinary-user.sh).
#
# For each workload (small: about 50 MB in 2,000 files; large: about 1 GiB in 20,000 files
# of mixed sizes; many, not run by default: about 300 MB in 200,000 files, mostly small,
# where what grows with the number of files shows) it makes Tamblor 1.0 installed and Tamblor 2.0 in a squashfs image, both
# signed with a test PKI, and then, RUNS times:
#   - the real updater from an installed prefix, end to end until it exits 0, with the
#     parent already gone, and its peak resident memory (its own, and the largest of the
#     tools it ran); and the downtime: from the updater's start to the first instruction
#     of the relaunched app (which writes `date +%s.%N` first thing). Once as root, who
#     mounts with the kernel, once as the ordinary user, who mounts through FUSE, each in
#     an Applications folder of its own;
#   - the same run inside the benchmark's helper, each phase timed as the updater's own
#     code reports it, on both sides;
#   - the baseline with standard tools: openssl dgst -sha256 of the image, cp -a of the
#     bundle out of the mounted image, and openssl dgst -sha256 of the bundle's files four
#     times (installed app, mounted bundle, the copy twice), one thread as a plain
#     script would do it. The baseline mounts the image the fastest way there is, with the
#     kernel (mount -o loop), falling back to squashfuse where it cannot.
# Each figure is the median of the runs. Caches are warm: the data was just written, as
# it is when an update has just been downloaded. Writes RESULTS_DIR/results.md,
# RESULTS_DIR/results.tsv (every run) and RESULTS_DIR/update-benchmark.png. Generated data
# lives under /var/tmp and is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
results_dir=$(realpath -m "${1:-bench/results}")
runs=${RUNS:-5}
workloads=${WORKLOADS:-small large}
build_dir=${BUILD_DIR:-build-bench}
render_only=${RENDER_ONLY:-}

if [ -z "$render_only" ] && [ "$(id -u)" -ne 0 ]; then
  echo "update-benchmark: run as root (it measures root's kernel mounts and runs the ordinary user's side)" >&2
  exit 1
fi
for program in openssl gnuplot mksquashfs squashfuse; do
  command -v "$program" >/dev/null || { echo "update-benchmark: $program is missing (scripts/setup.sh)" >&2; exit 1; }
done

if [ -z "$render_only" ] && [ -z "${PROGRAMS:-}" ]; then
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    # Warnings are the test builds' business: GCC 12 at -O3 sees a false -Wrestrict.
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMBLOR_BUILD_TESTS=OFF \
      -DTAMBLOR_WARNINGS_AS_ERRORS=OFF >/dev/null
  fi
  # Everything the install rules name (the release tool too), and the benchmark's helper.
  cmake --build "$build_dir" >/dev/null
fi

# Under /var/tmp, where the ordinary user can reach it.
work=$(mktemp -d /var/tmp/tamblor-update-bench-XXXXXX)
chmod 755 "$work"
# The mount points of this benchmark's images, and nothing that other work mounted.
our_mounts() { "$hdiutil" volumes "$work"; }
cleanup() {
  # Whatever a failed run left mounted.
  local mount_point
  if [ -x "${hdiutil:-}" ]; then
    our_mounts | while read -r mount_point; do "$hdiutil" detach "$mount_point" >/dev/null 2>&1 || true; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cores=$(nproc)
if [ -z "$render_only" ]; then
  user=$(scripts/ordinary-user.sh)
  as_user() { (cd "$work" && runuser -u "$user" -- "$@"); }
fi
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
chmod -R a+rX "$prefix"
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
  mkdir -p "$dir/source" "$dir/launch"
  # Either side's app writes its launch here.
  chmod 777 "$dir/launch"
  launches=$dir/launch/launches.log
  echo
  echo "== $workload workload"
  start=$(now)
  "$bench" generate "$workload" 1.0 100 "$launches" "$dir/pristine/Tamblor.app" |
    sed 's/^/  installed 1.0: /'
  "$bench" generate "$workload" 2.0 200 "$launches" "$dir/source/Tamblor.app" |
    sed 's/^/  new 2.0: /'
  # The new app's first instruction records the time: the end of the downtime.
  printf '#!/bin/sh\ndate +%%s.%%N >> %s\necho "Tamblor 2.0 started" >> %s\n' "$launches" "$launches" \
    > "$dir/source/Tamblor.app/Contents/MacOS/Tamblor"
  sign "$dir/pristine/Tamblor.app"
  sign "$dir/source/Tamblor.app"
  "$hdiutil" create -srcfolder "$dir/source" "$dir/image.dmg"
  rm -rf "$dir/source"
  chmod -R a+rX "$dir"
  image_bytes=$(stat -c %s "$dir/image.dmg")
  checksum=$(openssl dgst -sha256 -r "$dir/image.dmg" | cut -d' ' -f1)
  echo "  image: $((image_bytes / 1048576)) MiB (zstd squashfs); prepared in $(elapsed "$start") s"
  record "$workload" 0 image_bytes "$image_bytes"
  record "$workload" 0 cores "$cores"
  record "$workload" 0 bundle_bytes "$(du -sb "$dir/pristine/Tamblor.app" | cut -f1)"

  # Each side's home: root's, and the ordinary user's, which belongs to that user.
  mkdir -p "$dir/root" "$dir/user"
  chown "$user:" "$dir/user"
  # Tamblor 1.0 installed and the image downloaded, as the app leaves them for the updater,
  # in the home of one side (root or user), by that side.
  prepare() {
    local side=$1 run_as=
    [ "$side" = user ] && run_as=as_user
    apps=$dir/$side/Applications
    downloads=$dir/$side/Downloads
    plan=$dir/$side/plan.json
    status=$dir/$side/status.json
    rm -f "$launches"
    # The image is a copy, since the updater removes it: freeing its blocks is part of
    # the clean-up. The inner shell expands its own arguments.
    # shellcheck disable=SC2016
    $run_as sh -c 'rm -rf "$1/Tamblor.app" "$1"/.Tamblor-* "$4" && mkdir -p "$1" "$2" &&
      cp -a "$3/pristine/Tamblor.app" "$1/Tamblor.app" &&
      cp "$3/image.dmg" "$2/Tamblor-2.0.dmg"' sh "$apps" "$downloads" "$dir" "$status"
    # Prepared runs wait for the app for as long as it runs.
    local waiting=''
    [ "${2:-}" = prepared ] && waiting='"formatVersion": 2, "parentExitTimeout": 600,'
    $run_as tee "$plan" > /dev/null <<PLAN
{$waiting "dmgPath": "$downloads/Tamblor-2.0.dmg", "targetAppPath": "$apps/Tamblor.app",
 "expectedBundleIdentifier": "com.tamblor.app", "expectedTeamIdentifier": "$team",
 "expectedVersion": "2.0", "expectedBuild": "200", "expectedSHA256": "$checksum",
 "statusPath": "$status"}
PLAN
    sync
  }
  check_updated() {
    grep -q '"succeeded":true' "$status" || { echo "update-benchmark: the update failed" >&2; exit 1; }
    grep -q '<string>2.0</string>' "$apps/Tamblor.app/Contents/Info.plist"
    for _ in $(seq 100); do grep -q started "$launches" 2>/dev/null && break; sleep 0.05; done
    grep -q "Tamblor 2.0 started" "$launches" || { echo "update-benchmark: no relaunch" >&2; exit 1; }
    # The loop device of a kernel mount goes away a moment after the unmount.
    for _ in $(seq 20); do [ -z "$(our_mounts)" ] && break; sleep 0.05; done
    if [ -n "$(our_mounts)" ]; then echo "update-benchmark: the image stayed mounted" >&2; exit 1; fi
  }

  # The real updater, run by one side; its figures are named with the prefix (none for
  # root). The start is taken just before the updater starts, as the side's user.
  measure_update() {
    local side=$1 name=$2 run_as='' started seconds exit_status own_kib tree_kib
    [ "$side" = user ] && run_as=as_user
    prepare "$side"
    { read -r started; read -r _ seconds _ exit_status _ own_kib _ tree_kib; } < <(
      $run_as sh -c 'date +%s.%N; exec "$@"' sh "$bench" run "$prefix/bin/TamblorUpdater" "$plan")
    if [ "$exit_status" != 0 ]; then
      echo "update-benchmark: the updater exited with $exit_status ($side)" >&2
      exit 1
    fi
    check_updated
    record "$workload" "$run" "${name}update" "$seconds"
    record "$workload" "$run" "${name}downtime" \
      "$(awk -v a="$started" -v b="$(head -n 1 "$launches")" 'BEGIN { printf "%.4f", b - a }')"
    record "$workload" "$run" "${name}updater_kib" "$own_kib"
    record "$workload" "$run" "${name}tree_kib" "$tree_kib"
    # Other work shares the machine: how busy it was is part of the figure.
    record "$workload" "$run" "${name}load" "$(cut -d' ' -f1 /proc/loadavg)"
  }

  # The same prepared while the app runs: the app quits once the update is prepared, and
  # the downtime runs from its exit to the new app's first instruction.
  measure_prepared() {
    local side=$1 name=$2 run_as='' seconds exit_status own_kib tree_kib quit prepared_after
    [ "$side" = user ] && run_as=as_user
    prepare "$side" prepared
    read -r _ seconds _ exit_status _ own_kib _ tree_kib _ quit _ prepared_after < <(
      $run_as "$bench" prepared "$prefix/bin/TamblorUpdater" "$plan" "$status.prepared")
    if [ "$exit_status" != 0 ]; then
      echo "update-benchmark: the prepared updater exited with $exit_status ($side)" >&2
      exit 1
    fi
    check_updated
    record "$workload" "$run" "${name}update" "$seconds"
    record "$workload" "$run" "${name}prepared_after" "$prepared_after"
    record "$workload" "$run" "${name}downtime" \
      "$(awk -v a="$quit" -v b="$(head -n 1 "$launches")" 'BEGIN { printf "%.4f", b - a }')"
    record "$workload" "$run" "${name}updater_kib" "$own_kib"
    record "$workload" "$run" "${name}load" "$(cut -d' ' -f1 /proc/loadavg)"
  }

  for run in $(seq "$runs"); do
    measure_update root ""
    measure_update user user_
    measure_prepared root prepared_
    measure_prepared user user_prepared_

    # The same transaction, phase by phase, on both sides.
    for side in root user; do
      name='' run_as=''
      [ "$side" = user ] && name=user_ run_as=as_user
      prepare "$side"
      while read -r phase value; do record "$workload" "$run" "$name$phase" "$value"; done \
        < <($run_as "$bench" phases "$plan")
      check_updated
    done
    # And the prepared run's phases after the app's exit.
    for side in root user; do
      name=prepared_ run_as=''
      [ "$side" = user ] && name=user_prepared_ run_as=as_user
      prepare "$side" prepared
      while read -r phase value; do record "$workload" "$run" "$name$phase" "$value"; done \
        < <($run_as "$bench" phases "$plan" "$status.prepared")
      check_updated
    done

    # The baseline with standard tools.
    prepare root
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
            printf "  run %d: root: update %.2f s, downtime %.2f s, peak %.1f MiB; user: update %.2f s, downtime %.2f s (%.2f x root), peak %.1f MiB; baseline %.2f s\n", r, v["update"], v["downtime"], v["updater_kib"] / 1024, v["user_update"], v["user_downtime"], v["user_downtime"] / v["downtime"], v["user_updater_kib"] / 1024, b
            printf "  run %d prepared: root: ready after %.2f s, downtime from the exit %.3f s (recheck %.3f, swap %.3f, validate_swapped %.3f, relaunch %.3f); user: ready after %.2f s, downtime %.3f s (recheck %.3f, swap %.3f, validate_swapped %.3f, relaunch %.3f); load %s\n", r, v["prepared_prepared_after"], v["prepared_downtime"], v["prepared_recheck"], v["prepared_swap"], v["prepared_validate_swapped"], v["prepared_relaunch"], v["user_prepared_prepared_after"], v["user_prepared_downtime"], v["user_prepared_recheck"], v["user_prepared_swap"], v["user_prepared_validate_swapped"], v["user_prepared_relaunch"], v["prepared_load"] }' "$raw"
  done
  rm -rf "$dir"
done

cp "$raw" "$results_dir/results.tsv"
fi

# Medians, the table and the chart. Root and the user ran one after the other under the
# same load, so each run also gives ratio_FIGURE, the user's figure over root's: the
# user / root column is the median of those.
summary=$work/summary.tsv
awk -F'\t' 'NR > 1 { print; v[$1, $2, $3] = $4; if ($3 ~ /^user_/) u[$1 "\t" $2 "\t" substr($3, 6)] = 1 }
  END {
    for (k in u) {
      split(k, t, "\t")
      if (v[t[1], t[2], t[3]] != "" && v[t[1], t[2], t[3]] != 0)
        print t[1] "\t" t[2] "\tratio_" t[3] "\t" v[t[1], t[2], "user_" t[3]] / v[t[1], t[2], t[3]]
    }
  }' "$raw" |
awk -F'\t' '{ key = $1 "\t" $3; n[key]++; v[key, n[key]] = $4 }
  END {
    for (key in n) {
      m = n[key]; for (i = 1; i <= m; i++) a[i] = v[key, i]
      for (i = 2; i <= m; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
      print key "\t" ((m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2)
    }
  }' > "$summary"
# fig WORKLOAD EXPRESSION: an awk expression over the medians, e.g. "update / 2".
fig() {
  awk -F'\t' -v w="$1" -v e="$2" '$1 == w { v[$2] = $3 }
    END {
      v["baseline"] = v["base_checksum"] + v["base_copy"] + v["base_hashes"]
      split(e, t, " ")
      if (e ~ / \/ /) { if (v[t[3]] == 0) printf "nan"; else printf "%.4f", v[t[1]] / v[t[3]]; exit }
      printf "%.4f", v[e]
    }' <(awk -F'\t' '{ print } $2 ~ /^base_hash_/ { h[$1] += $3 } END { for (w in h) print w "\tbase_hashes\t" h[w] }' "$summary")
}
phases="checksum validate_installed attach find validate_image copy validate_copy swap validate_swapped status relaunch detach cleanup"
model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
{
  echo "Update benchmark: medians of $runs runs, warm page cache, $cores cores ($model), Linux $(uname -r), $(date -u -r "$raw" +%Y-%m-%d). Root mounts the image with the kernel's squashfs, the ordinary user through FUSE (squashfuse_ll); the baseline mounted it with $baseline_mount. The machine was shared with other work: see the load average."
  echo
  for w in $workloads; do
    printf -- '- %s: %.0f MB in the bundle, %.0f MB image\n' "$w" \
      "$(awk -v x="$(fig "$w" bundle_bytes)" 'BEGIN { print x / 1e6 }')" \
      "$(awk -v x="$(fig "$w" image_bytes)" 'BEGIN { print x / 1e6 }')"
  done
  echo
  echo "User / root: the median of each run's ratio, since the two sides of a run ran under the same load."
  echo
  printf '| |'; for w in $workloads; do printf ' %s, root | %s, user | user / root |' "$w" "$w"; done; echo
  printf '|---|'; for _ in $workloads; do printf -- '---:|---:|---:|'; done; echo
  # row LABEL PRINTF-FORMAT FIGURE [SCALE] [RATIO]: root's figure, the user's (user_FIGURE)
  # and, unless RATIO is "no", user / root. The formats are the callers' own.
  # shellcheck disable=SC2059
  row() {
    printf '| %s |' "$1"
    for w in $workloads; do
      for key in "$3" "user_$3"; do
        printf " $2 |" "$(awk -v x="$(fig "$w" "$key")" -v s="${4:-1}" 'BEGIN { print x * s }')"
      done
      case ${5:-} in
        no) printf ' |' ;;
        bold) printf ' **%.2f** |' "$(fig "$w" "ratio_$3")" ;;
        *) printf ' %.2f |' "$(fig "$w" "ratio_$3")" ;;
      esac
    done
    echo
  }
  # baseline LABEL PRINTF-FORMAT FIGURE: root only.
  # shellcheck disable=SC2059
  baseline() {
    printf '| %s |' "$1"
    for w in $workloads; do printf " $2 | | |" "$(fig "$w" "$3")"; done
    echo
  }
  row "**downtime: the updater's start to the new app's first instruction (s)**" "**%.2f**" downtime 1 bold
  row "**whole update, end to end (s)**" "**%.2f**" update
  row "**prepared while the app runs: downtime from its exit to the new app's first instruction (s)**" "**%.3f**" prepared_downtime 1 bold
  row "prepared: ready (the update prepared) after the updater's start (s)" "%.2f" prepared_prepared_after
  row "prepared: after the exit, the installation checked again (s)" "%.3f" prepared_recheck
  row "prepared: after the exit, the swap (s)" "%.3f" prepared_swap
  row "prepared: after the exit, the swapped app validated (s)" "%.3f" prepared_validate_swapped
  row "prepared: after the exit, the relaunch (s)" "%.3f" prepared_relaunch
  row "prepared: updater peak memory (MiB)" "%.1f" prepared_updater_kib 0.0009765625
  row "**updater peak memory (MiB)**" "**%.1f**" updater_kib 0.0009765625
  row "peak reported by wait4 for the updater and its tools (MiB)" "%.1f" tree_kib 0.0009765625
  row "load average of the machine after the update (1 min)" "%.1f" load 1 no
  for p in $phases; do row "phase: $p (s)" "%.3f" "$p"; done
  baseline "baseline: openssl, cp -a, openssl ×4 (s)" "%.2f" baseline
  baseline "**update / baseline**" "**%.2f**" "update / baseline"
  baseline "baseline: openssl dgst -sha256 image (s)" "%.3f" base_checksum
  baseline "baseline: cp -a out of the mounted image (s)" "%.3f" base_copy
  baseline "baseline: openssl dgst -sha256 bundle files ×4 (s)" "%.3f" base_hashes
  echo
  echo "Each run: root with the kernel mount, then the ordinary user with FUSE (s), and the load average after each."
  echo
  echo "| workload | run | downtime, root | downtime, user | user / root | whole, root | whole, user | user / root | load, root | load, user |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  awk -F'\t' 'NR > 1 && $2 > 0 { v[$1, $2, $3] = $4; if (!seen[$1, $2]++) order[++n] = $1 "\t" $2 }
    END {
      for (i = 1; i <= n; i++) {
        split(order[i], k, "\t"); w = k[1]; r = k[2]
        if (v[w, r, "user_downtime"] == "") continue
        printf "| %s | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f |\n", w, r,
          v[w, r, "downtime"], v[w, r, "user_downtime"], v[w, r, "user_downtime"] / v[w, r, "downtime"],
          v[w, r, "update"], v[w, r, "user_update"], v[w, r, "user_update"] / v[w, r, "update"],
          v[w, r, "load"], v[w, r, "user_load"]
      }
    }' "$raw"
} > "$results_dir/results.md"
echo
cat "$results_dir/results.md"

# One panel per workload: the baseline's parts; each side's phases; each side's downtime
# and whole update.
chart_data=$work/chart.dat
for w in $workloads; do
  g() { fig "$w" "$1"; }
  sum() { local t=0; for f in "$@"; do t=$(awk -v a="$t" -v b="$(g "$f")" 'BEGIN { print a + b }'); done; echo "$t"; }
  phase_bar() {  # phase_bar LABEL PREFIX
    printf '"%s" %s %s %s %s %s 0 0\n' "$1" "$(g "${2}checksum")" \
      "$(sum "${2}validate_installed" "${2}validate_image" "${2}validate_copy" "${2}validate_swapped")" \
      "$(g "${2}copy")" "$(sum "${2}attach" "${2}find" "${2}detach")" \
      "$(sum "${2}swap" "${2}status" "${2}relaunch" "${2}cleanup")"
  }
  echo "# $w: label checksum hashing copy mount rest downtime whole"
  printf '"baseline" %s %s %s 0 0 0 0\n' "$(g base_checksum)" "$(g base_hashes)" "$(g base_copy)"
  phase_bar "root: phases" ""
  phase_bar "user: phases" user_
  printf '"root: down" 0 0 0 0 0 %s 0\n' "$(g downtime)"
  printf '"user: down" 0 0 0 0 0 %s 0\n' "$(g user_downtime)"
  printf '"root: whole" 0 0 0 0 0 0 %s\n' "$(g update)"
  printf '"user: whole" 0 0 0 0 0 0 %s\n' "$(g user_update)"
  printf '\n\n'
done > "$chart_data"
panels=$(wc -w <<< "$workloads")
{
  echo "set terminal pngcairo size $((640 * panels)),460 font 'sans,10'"
  echo "set output '$results_dir/update-benchmark.png'"
  echo "set multiplot layout 1,$panels title 'Root (kernel mount) and an ordinary user (FUSE): medians of $runs runs, $cores cores, warm cache'"
  echo "set style data histograms; set style histogram rowstacked; set style fill solid 0.85 border -1"
  echo "set boxwidth 0.6; set ylabel 'seconds'; set yrange [0:*]; set key top left font ',8'; set grid ytics; set offsets 0, 0, graph 0.5, 0"
  echo "set xtics rotate by -30 font ',8'"
  i=0
  for w in $workloads; do
    echo "set title '$w workload: downtime user / root = $(fig "$w" ratio_downtime | xargs printf '%.2f'), update / baseline (root) = $(fig "$w" "update / baseline" | xargs printf '%.2f')'"
    echo "plot '$chart_data' index $i using 2:xtic(1) title 'checksum' lc rgb '#4e79a7', '' index $i using 3 title 'signature hashing' lc rgb '#f28e2b', '' index $i using 4 title 'copy' lc rgb '#59a14f', '' index $i using 5 title 'attach, find, detach' lc rgb '#b07aa1', '' index $i using 6 title 'swap, status, relaunch, clean-up' lc rgb '#9c755f', '' index $i using 7 title 'downtime (app gone until the new one runs)' lc rgb '#76b7b2', '' index $i using 8 title 'whole update (end to end)' lc rgb '#e15759'"
    i=$((i + 1))
  done
  echo "unset multiplot"
} | gnuplot
echo
echo "Wrote $results_dir/results.md, results.tsv and update-benchmark.png"
