#!/usr/bin/env bash
# Performs one real update end to end: Tamblor 1.0 signed and installed in a temporary
# Applications folder, Tamblor 2.0 signed inside a disk image, a plan with the image's
# checksum, a parent process that quits a moment later, and the updater run. Then it
# tells what happened. Leaves no mount and no stray process behind.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=${BUILD_DIR:-build}

scripts/setup.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" >/dev/null

source scripts/volumes.sh
work=$(mktemp -d /tmp/tamblor-demo-XXXXXX)
parent_pid=
cleanup() {
  if [ -n "$parent_pid" ]; then kill "$parent_pid" 2>/dev/null || true; fi
  # A failed run may leave this demo's image mounted.
  if [ -x "$work/prefix/libexec/tamblor/hdiutil" ]; then
    detach_volumes_of_images_in "$work/prefix/libexec/tamblor/hdiutil" "$work"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
codesign=$prefix/bin/tamblor-codesign

# Signing identities: a root that the installation trusts and a developer certificate.
"$source_dir/tests/support/make-test-pki.sh" "$work/pki" "$prefix/share/tamblor/trusted-signers.pem" >/dev/null
DEVELOPER_KEY=$work/pki/developer.key
DEVELOPER_CERT=$work/pki/developer.pem
CHAIN=$work/pki/chain.pem
DEVELOPER_TEAM=$(openssl x509 -in "$DEVELOPER_CERT" -noout -subject -nameopt multiline |
  sed -n 's/^ *organizationalUnitName *= *//p')

make_app() {  # make_app BUNDLE VERSION BUILD
  local bundle=$1 version=$2 build=$3
  mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources"
  cat > "$bundle/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>Tamblor</string>
  <key>CFBundleIdentifier</key><string>com.tamblor.app</string>
  <key>CFBundleShortVersionString</key><string>$version</string>
  <key>CFBundleVersion</key><string>$build</string>
</dict>
</plist>
PLIST
  printf '#!/bin/sh\necho "Tamblor %s (build %s) started" >> "%s"\n' \
    "$version" "$build" "$work/launches.log" > "$bundle/Contents/MacOS/Tamblor"
  chmod 755 "$bundle/Contents/MacOS/Tamblor"
  echo "Tamblor $version" > "$bundle/Contents/Resources/about.txt"
  "$codesign" sign --key "$DEVELOPER_KEY" --cert "$DEVELOPER_CERT" --chain "$CHAIN" "$bundle"
}

mkdir -p "$work/Applications" "$work/image" "$work/Downloads"
make_app "$work/Applications/Tamblor.app" 1.0 100
make_app "$work/image/Tamblor.app" 2.0 200
"$prefix/libexec/tamblor/hdiutil" create -srcfolder "$work/image" "$work/Downloads/Tamblor-2.0.dmg"
rm -rf "$work/image"

checksum=$(sha256sum "$work/Downloads/Tamblor-2.0.dmg" | cut -d' ' -f1)
cat > "$work/plan.json" <<PLAN
{
  "dmgPath": "$work/Downloads/Tamblor-2.0.dmg",
  "targetAppPath": "$work/Applications/Tamblor.app",
  "expectedBundleIdentifier": "com.tamblor.app",
  "expectedTeamIdentifier": "$DEVELOPER_TEAM",
  "expectedVersion": "2.0",
  "expectedBuild": "200",
  "expectedSHA256": "$checksum",
  "statusPath": "$work/status.json"
}
PLAN

# The running app starts the updater, then quits a moment later.
sleep 1 &
parent_pid=$!
set +e
"$prefix/bin/TamblorUpdater" --plan "$work/plan.json" --parent-pid "$parent_pid"
exit_status=$?
set -e
wait "$parent_pid" 2>/dev/null || true
parent_pid=

# The relaunched app runs detached; give it a moment to say it started.
for _ in $(seq 50); do [ -s "$work/launches.log" ] && break; sleep 0.1; done

echo
echo "TamblorUpdater exited with status $exit_status."
echo "Status file: $(cat "$work/status.json" 2>/dev/null || echo '(none)')"
echo "Relaunched: $(cat "$work/launches.log" 2>/dev/null || echo '(nothing)')"
installed_version=$(sed -n 's:.*<key>CFBundleShortVersionString</key><string>\([^<]*\)</string>.*:\1:p' \
  "$work/Applications/Tamblor.app/Contents/Info.plist")
echo "Installed: Tamblor $installed_version," \
  "signature: $("$codesign" verify --anchors "$prefix/share/tamblor/trusted-signers.pem" "$work/Applications/Tamblor.app" 2>&1 && echo valid)"
echo "Beside the app: $(ls -A "$work/Applications" | tr '\n' ' ')"
echo "Disk image: $([ -e "$work/Downloads/Tamblor-2.0.dmg" ] && echo 'still there' || echo 'removed')," \
  "plan: $([ -e "$work/plan.json" ] && echo 'still there' || echo 'removed')," \
  "mounts left: $(volumes_of_images_in "$work" | wc -l)"
exit "$exit_status"
