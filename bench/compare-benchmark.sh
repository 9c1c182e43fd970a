#!/usr/bin/env bash
# Two builds of the updater, measured in turns (A B A B ...) on the same workload, each
# round beside the baseline of standard tools: on a shared machine only figures taken
# under the same load compare, so each figure is also given over the baseline of its round.
#
#   bench/compare-benchmark.sh A_DIR B_DIR [RESULTS_TSV]      (run as root)
#
# A_DIR and B_DIR are build trees of the project (their bin/ and libexec/, with the
# benchmark's helper, bin/update_bench). Environment: RUNS (default 3), WORKLOADS (default
# "large"; see bench/update-benchmark.sh), SIDES (default "root user"), TAMBLOR_TEST_USER.
# For each round, build and side: the whole update and its downtime (the updater's start to
# the new app's first instruction, the app already gone), the updater's peak memory, the
# load; then the phases of the same run in the helper. Prints the medians, and writes every
# figure to RESULTS_TSV (default: a file in the working folder's /var/tmp run, printed).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
[ $# -ge 2 ] || { echo "usage: bench/compare-benchmark.sh A_DIR B_DIR [RESULTS_TSV]" >&2; exit 2; }
builds=(A B)
declare -A build_dir=([A]=$(realpath "$1") [B]=$(realpath "$2"))
runs=${RUNS:-3}
workloads=${WORKLOADS:-large}
sides=${SIDES:-root user}
[ "$(id -u)" -eq 0 ] || { echo "compare-benchmark: run as root" >&2; exit 1; }

work=$(mktemp -d /var/tmp/tamblor-compare-bench-XXXXXX)
chmod 755 "$work"
results=$(realpath -m "${3:-$work.tsv}")
declare -A prefix
for build in "${builds[@]}"; do
  prefix[$build]=$work/$build
  mkdir -p "${prefix[$build]}"
  cp -a "${build_dir[$build]}/bin" "${build_dir[$build]}/libexec" "${prefix[$build]}/"
  [ -x "${prefix[$build]}/bin/update_bench" ] ||
    { echo "compare-benchmark: no bin/update_bench in ${build_dir[$build]}" >&2; exit 1; }
done
hdiutil=${prefix[A]}/libexec/tamblor/hdiutil
cleanup() {
  local mount_point
  "$hdiutil" volumes "$work" 2>/dev/null |
    while read -r mount_point; do "$hdiutil" detach "$mount_point" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$source_dir/tests/support/make-test-pki.sh" "$work/pki" "$work/trusted-signers.pem" >/dev/null
for build in "${builds[@]}"; do
  mkdir -p "${prefix[$build]}/share/tamblor"
  cp "$work/trusted-signers.pem" "${prefix[$build]}/share/tamblor/"
done
chmod -R a+rX "$work"
user=$(scripts/ordinary-user.sh)
as_user() { (cd "$work" && runuser -u "$user" -- "$@"); }
team=$(openssl x509 -in "$work/pki/developer.pem" -noout -subject -nameopt multiline |
  sed -n 's/^ *organizationalUnitName *= *//p')
sign() {
  "${prefix[A]}/bin/tamblor-codesign" sign --key "$work/pki/developer.key" \
    --cert "$work/pki/developer.pem" --chain "$work/pki/chain.pem" "$1"
}
now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }'; }
hash_tree() { find "$1" -type f -print0 | xargs -0 -r openssl dgst -sha256 >/dev/null; }
printf 'build\tworkload\trun\tfigure\tvalue\n' > "$results"
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >> "$results"; }

echo "Comparing A=${build_dir[A]} and B=${build_dir[B]}: $runs rounds, $(nproc) cores"
for workload in $workloads; do
  dir=$work/$workload
  mkdir -p "$dir/source" "$dir/launch"
  chmod 777 "$dir/launch"
  launches=$dir/launch/launches.log
  bench=${prefix[A]}/bin/update_bench
  "$bench" generate "$workload" 1.0 100 "$launches" "$dir/pristine/Tamblor.app" >/dev/null
  "$bench" generate "$workload" 2.0 200 "$launches" "$dir/source/Tamblor.app" >/dev/null
  printf '#!/bin/sh\ndate +%%s.%%N >> %s\necho "Tamblor 2.0 started" >> %s\n' "$launches" "$launches" \
    > "$dir/source/Tamblor.app/Contents/MacOS/Tamblor"
  sign "$dir/pristine/Tamblor.app"
  sign "$dir/source/Tamblor.app"
  "$hdiutil" create -srcfolder "$dir/source" "$dir/image.dmg"
  rm -rf "$dir/source"
  mkdir -p "$dir/root" "$dir/user"
  chown "$user:" "$dir/user"
  chmod -R a+rX "$dir"
  checksum=$(openssl dgst -sha256 -r "$dir/image.dmg" | cut -d' ' -f1)

  prepare() {  # prepare SIDE: Tamblor 1.0 installed, the image downloaded, the plan
    local run_as=''
    [ "$1" = user ] && run_as=as_user
    apps=$dir/$1/Applications downloads=$dir/$1/Downloads plan=$dir/$1/plan.json
    status=$dir/$1/status.json
    rm -f "$launches"
    # shellcheck disable=SC2016
    $run_as sh -c 'rm -rf "$1/Tamblor.app" "$1"/.Tamblor-* "$4" && mkdir -p "$1" "$2" &&
      cp -a "$3/pristine/Tamblor.app" "$1/Tamblor.app" &&
      cp "$3/image.dmg" "$2/Tamblor-2.0.dmg"' sh "$apps" "$downloads" "$dir" "$status"
    $run_as tee "$plan" > /dev/null <<PLAN
{"dmgPath": "$downloads/Tamblor-2.0.dmg", "targetAppPath": "$apps/Tamblor.app",
 "expectedBundleIdentifier": "com.tamblor.app", "expectedTeamIdentifier": "$team",
 "expectedVersion": "2.0", "expectedBuild": "200", "expectedSHA256": "$checksum",
 "statusPath": "$status"}
PLAN
    sync
  }
  check_updated() {
    grep -q '"succeeded":true' "$status" || { echo "compare-benchmark: the update failed" >&2; exit 1; }
    for _ in $(seq 100); do grep -q started "$launches" 2>/dev/null && break; sleep 0.05; done
    grep -q "Tamblor 2.0 started" "$launches" || { echo "compare-benchmark: no relaunch" >&2; exit 1; }
    for _ in $(seq 20); do [ -z "$("$hdiutil" volumes "$work")" ] && break; sleep 0.05; done
  }

  for run in $(seq "$runs"); do
    for build in "${builds[@]}"; do
      for side in $sides; do
        name='' run_as=''
        [ "$side" = user ] && name=user_ run_as=as_user
        prepare "$side"
        { read -r started; read -r _ seconds _ exit_status _ own_kib _; } < <(
          $run_as sh -c 'date +%s.%N; exec "$@"' sh "${prefix[$build]}/bin/update_bench" run \
            "${prefix[$build]}/bin/TamblorUpdater" "$plan")
        [ "$exit_status" = 0 ] || { echo "compare-benchmark: $build exited with $exit_status" >&2; exit 1; }
        check_updated
        record "$build" "$workload" "$run" "${name}update" "$seconds"
        record "$build" "$workload" "$run" "${name}downtime" \
          "$(awk -v a="$started" -v b="$(head -n 1 "$launches")" 'BEGIN { printf "%.4f", b - a }')"
        record "$build" "$workload" "$run" "${name}updater_kib" "$own_kib"
        record "$build" "$workload" "$run" "${name}load" "$(cut -d' ' -f1 /proc/loadavg)"
        prepare "$side"
        while read -r phase value; do record "$build" "$workload" "$run" "$name$phase" "$value"; done \
          < <($run_as "${prefix[$build]}/bin/update_bench" phases "$plan")
        check_updated
      done
    done

    # The baseline, as bench/update-benchmark.sh takes it.
    prepare root
    start=$(now); openssl dgst -sha256 "$downloads/Tamblor-2.0.dmg" >/dev/null
    base=$(elapsed "$start")
    start=$(now); hash_tree "$apps/Tamblor.app"; base=$(awk -v a="$base" -v b="$(elapsed "$start")" 'BEGIN { print a + b }')
    mount_point=$dir/baseline-volume
    mkdir -p "$mount_point"
    mount -t squashfs -o ro,loop "$downloads/Tamblor-2.0.dmg" "$mount_point" 2>/dev/null ||
      squashfuse -o ro "$downloads/Tamblor-2.0.dmg" "$mount_point"
    start=$(now); hash_tree "$mount_point/Tamblor.app"; cp -a "$mount_point/Tamblor.app" "$apps/.baseline-copy.app"
    base=$(awk -v a="$base" -v b="$(elapsed "$start")" 'BEGIN { print a + b }')
    "$hdiutil" detach "$mount_point"
    start=$(now); hash_tree "$apps/.baseline-copy.app"; hash_tree "$apps/.baseline-copy.app"
    base=$(awk -v a="$base" -v b="$(elapsed "$start")" 'BEGIN { print a + b }')
    rm -rf "$apps/.baseline-copy.app"
    for build in "${builds[@]}"; do record "$build" "$workload" "$run" baseline "$base"; done
    awk -F'\t' -v w="$workload" -v r="$run" '$2 == w && $3 == r { v[$1, $4] = $5 }
      END { printf "  %s round %d (baseline %.2f s):", w, r, v["A", "baseline"]
            for (i = 0; i < 2; i++) { b = i ? "B" : "A"
              printf " %s: downtime %.2f (%.3f), update %.2f (%.3f), user downtime %.2f, load %s;", b,
                v[b, "downtime"], v[b, "downtime"] / v[b, "baseline"], v[b, "update"],
                v[b, "update"] / v[b, "baseline"], v[b, "user_downtime"], v[b, "load"] }
            printf "\n" }' "$results"
  done
  rm -rf "$dir"
done

# Medians of each figure, and of each round's figure over its baseline, and of the
# user's over root's.
echo
echo "Medians (build, workload, figure, value):"
awk -F'\t' 'NR > 1 { v[$1, $2, $3, $4] = $5; seen[$1 "\t" $2 "\t" $3] = 1; print $1 "\t" $2 "\t" $4 "\t" $5 }
  END {
    for (k in seen) {
      split(k, t, "\t"); b = v[t[1], t[2], t[3], "baseline"]
      n = split("update downtime user_update user_downtime", f, " ")
      for (i = 1; i <= n; i++) if (v[t[1], t[2], t[3], f[i]] != "")
        print t[1] "\t" t[2] "\t" f[i] "/baseline\t" v[t[1], t[2], t[3], f[i]] / b
      if (v[t[1], t[2], t[3], "user_downtime"] != "")
        print t[1] "\t" t[2] "\tuser_downtime/downtime\t" v[t[1], t[2], t[3], "user_downtime"] / v[t[1], t[2], t[3], "downtime"]
    }
  }' "$results" |
awk -F'\t' '{ key = $1 "\t" $2 "\t" $3; n[key]++; v[key, n[key]] = $4 }
  END {
    for (key in n) {
      m = n[key]; for (i = 1; i <= m; i++) a[i] = v[key, i]
      for (i = 2; i <= m; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
      printf "%s\t%.4f\n", key, (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
  }' | sort
echo "Every figure: $results"
