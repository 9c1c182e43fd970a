#!/usr/bin/env bash
# Performs one real update end to end with the sample app (examples/sample-app): a
# signing identity made with examples/make-signing-identity.sh; Tamblor 1.0 signed and
# installed in a temporary Applications folder; Tamblor 2.0 released with
# tamblor-release into a signed update feed, served over HTTP by a real nginx that the
# demo starts on a free port. Then Tamblor 1.0 runs: it checks the feed, finds 2.0,
# downloads it, writes the plan, starts the updater and quits; the updater installs 2.0
# and relaunches it; Tamblor 2.0 shows the update's status. Then it tells what happened.
# Leaves no mount, no server and no stray process behind.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

step() { echo "== $*"; }
# The build's own progress on a terminal; in a log, only the steps.
quiet_unless_terminal() { if [ -t 1 ]; then "$@"; else "$@" >/dev/null; fi; }

step "Installing the Debian packages the build needs (scripts/setup.sh)"
scripts/setup.sh
step "Configuring and building in $build_dir/ (the first build takes some minutes)"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
quiet_unless_terminal cmake --build "$build_dir"

work=$(mktemp -d /tmp/tamblor-demo-XXXXXX)
updater_pid=
nginx_pid=
cleanup() {
  # The updater runs in a session of its own, its pid the group's.
  if [ -n "$updater_pid" ]; then kill -- "-$updater_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; fi
  # A failed run may leave this demo's image mounted: the volumes of images in $work.
  local hdiutil=$work/prefix/libexec/tamblor/hdiutil mount_point
  if [ -x "$hdiutil" ]; then
    "$hdiutil" volumes "$work" | while read -r mount_point; do
      "$hdiutil" detach "$mount_point" >/dev/null 2>&1 || true
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
step "Installing the build under $prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# The developer's signing identity; its root is what this installation trusts.
step "Making a signing identity and trusting its root"
examples/make-signing-identity.sh "$work/identity" TAMBLOR001 "Tamblor Demo" >/dev/null 2>&1
install -D -m 644 "$work/identity/root.pem" "$prefix/share/tamblor/trusted-signers.pem"
sign=(--key "$work/identity/developer.key" --cert "$work/identity/developer.pem"
      --chain "$work/identity/chain.pem")

# Tamblor 1.0, installed; Tamblor 2.0, released into the signed feed of the web site.
step "Installing Tamblor 1.0 and releasing Tamblor 2.0 into a signed feed"
examples/sample-app/make-bundle.sh "$build_dir" "$work/Applications/Tamblor.app" 1.0 100
"$prefix/bin/tamblor-codesign" sign "${sign[@]}" "$work/Applications/Tamblor.app"
examples/sample-app/make-bundle.sh "$build_dir" "$work/build-2.0/Tamblor.app" 2.0 200
echo "Faster start, fewer clicks." > "$work/notes.txt"
"$prefix/bin/tamblor-release" "${sign[@]}" --output "$work/site/releases" \
  --feed "$work/site/feed.json" --release-notes "$work/notes.txt" \
  "$work/build-2.0/Tamblor.app" >/dev/null

# The web server: nginx with a configuration of its own, on the first free port tried.
step "Starting nginx to serve the feed"
mkdir -p "$work/nginx"
for port in $(shuf -i 20000-60000 -n 20); do
  cat > "$work/nginx/nginx.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user root;")
master_process off;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/json json; application/octet-stream dmg sig; }
  server { listen 127.0.0.1:$port; root $work/site; }
}
CONF
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break 2; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
[ -n "$nginx_pid" ] || { echo "demo: nginx did not start: $(tail -n 1 "$work/nginx/error.log")" >&2; exit 1; }
feed_url=http://127.0.0.1:$port/feed.json
echo "Serving the feed at $feed_url"

# The app starts the updater detached, so its exit status reaches nobody; this wrapper
# keeps it for the summary. It sits beside the updater, whose trust file the app's
# feed check uses.
cat > "$prefix/bin/run-updater" <<WRAPPER
#!/bin/sh
"$prefix/bin/TamblorUpdater" "\$@"
echo \$? > "$work/updater-exit-status"
WRAPPER
chmod 755 "$prefix/bin/run-updater"

export TAMBLOR_UPDATE_FEED=$feed_url XDG_STATE_HOME=$work/state TAMBLOR_UPDATER=$prefix/bin/run-updater
log=$work/state/Tamblor/Tamblor.log
step "Starting Tamblor 1.0; it updates itself to 2.0"
"$work/Applications/Tamblor.app/Contents/MacOS/Tamblor" | sed 's/^/  /'
updater_pid=$(sed -n 's/.*Started the updater (process \([0-9]*\)).*/\1/p' "$log")

# The updater waits for the app to quit, installs, relaunches; Tamblor 2.0 says what it
# found and quits.
for _ in $(seq 600); do
  [ -e "$work/updater-exit-status" ] && grep -q "^Tamblor 2.0 is up to date" "$log" && break
  sleep 0.1
done
for _ in $(seq 100); do kill -0 "$updater_pid" 2>/dev/null || break; sleep 0.1; done
exit_status=$(cat "$work/updater-exit-status" 2>/dev/null || echo "unknown")
if ! kill -0 "$updater_pid" 2>/dev/null; then updater_pid=; fi

step "Relaunched by the updater:"
sed -n '/^Tamblor 2.0 (build 200) is running/,$p' "$log" | sed 's/^/  /'
echo
echo "TamblorUpdater exited with status $exit_status."
echo "Status file: $(cat "$work/state/Tamblor/update-status.json" 2>/dev/null ||
  echo '(none: Tamblor 2.0 read it and cleared it)')"
echo "Relaunched: Tamblor 2.0 (build 200), $(grep -c '^Tamblor 2.0 (build 200) is running' "$log") time(s)"
installed_version=$(sed -n 's:.*<key>CFBundleShortVersionString</key><string>\([^<]*\)</string>.*:\1:p' \
  "$work/Applications/Tamblor.app/Contents/Info.plist")
echo "Installed: Tamblor $installed_version," \
  "signature: $("$prefix/bin/tamblor-codesign" verify "$work/Applications/Tamblor.app" 2>&1 && echo valid)"
echo "Beside the app: $(find "$work/Applications" -mindepth 1 -maxdepth 1 -printf '%f ')"
echo "Served by nginx: $(grep -c ' 20[06] ' "$work/nginx/access.log") requests (the feed and its signature at each start, the image once)"
echo "Disk image: $([ -e "$work/state/Tamblor/Downloads/Tamblor-2.0.dmg" ] && echo 'still there' || echo 'removed')," \
  "plan: $([ -e "$work/state/Tamblor/update-plan.json" ] && echo 'still there' || echo 'removed')," \
  "mounts left: $("$prefix/libexec/tamblor/hdiutil" volumes "$work" | wc -l)"
[ "$exit_status" = 0 ]
