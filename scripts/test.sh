#!/usr/bin/env bash
# Installs what is needed, configures, builds and runs every test: the unit, e2e, sweep
# and package tiers alike (docs/testing.md: ctest -L unit runs the quick one alone). Run as
# root, it then runs them again as an ordinary user with FUSE, the way an update runs on a
# desktop (scripts/ordinary-user.sh), all but the package tier: building or packaging the
# project once more shows nothing new as the user.
#
# Usage: scripts/test.sh [BUILD_DIR] [extra cmake options...]
#   TAMBLOR_TEST_AS_USER=0   only the first run
#   TAMBLOR_TEST_TIERS=RE    only the tiers whose label matches (ctest -L RE)
#   TAMBLOR_TEST_EXCLUDE=RE  leave out the tests whose name matches (ctest -E RE)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
shift || true
selection=()
if [ -n "${TAMBLOR_TEST_TIERS:-}" ]; then selection+=(-L "$TAMBLOR_TEST_TIERS"); fi
exclude=${TAMBLOR_TEST_EXCLUDE:-}

step() { echo "== $*"; }

step "Installing the Debian packages the build and the tests need (scripts/setup.sh)"
scripts/setup.sh
step "Configuring and building in $build_dir/"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMBLOR_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
cmake --build "$build_dir"
step "Running the tests as $(id -un)${TAMBLOR_TEST_TIERS:+ (tiers $TAMBLOR_TEST_TIERS)}"
if [ -n "$exclude" ]; then
  ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "${selection[@]}" -E "$exclude"
else
  ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "${selection[@]}"
fi

if [ "$(id -u)" -ne 0 ] || [ "${TAMBLOR_TEST_AS_USER:-1}" = 0 ]; then exit 0; fi

user=$(scripts/ordinary-user.sh)
step "The same tests as $user, an ordinary user with FUSE"
user_selection=("${selection[@]}" -LE package)
if [ -n "$exclude" ]; then user_selection+=(-E "$exclude"); fi
as_user() { runuser -u "$user" -- "$@"; }
if as_user test -r "$PWD/CMakeLists.txt" -a -x "$PWD/scripts"; then
  # The user runs root's build, lent for the run: a test run writes into its build.
  chown -R "$user:" "$build_dir"
  trap 'chown -R root: "$build_dir"' EXIT
  as_user ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "${user_selection[@]}"
  exit 0
fi

# A checkout the user cannot reach (under /root, say): a tree of the user's own under
# /var/tmp, built again by the user.
tree=$(mktemp -d /var/tmp/tamblor-user-test-XXXXXX)
trap 'rm -rf "$tree"' EXIT
chmod 755 "$tree"
chown "$user:" "$tree"
# The working tree as it is, without build folders (those of .gitignore).
tar --anchored --exclude='./build*' --exclude=./fuzz/corpus-work --exclude=./.git -cf - . |
  (cd "$tree" && as_user sh -c 'mkdir src && tar -xf - -C src')
(cd "$tree" && as_user cmake -S src -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMBLOR_WARNINGS_AS_ERRORS=ON "$@" &&
  as_user cmake --build build &&
  as_user ctest --test-dir build --output-on-failure -j "$(nproc)" "${user_selection[@]}")
