#!/usr/bin/env bash
# Installs what is needed, configures, builds and runs every test: the unit, e2e and sweep
# tiers alike (README: ctest -L unit runs the quick one alone). Run as root, it then does
# it all again as an ordinary user with FUSE, the way an update runs on a desktop
# (scripts/ordinary-user.sh), in a copy of the source tree that belongs to that user.
#
# Usage: scripts/test.sh [BUILD_DIR] [extra cmake options...]
#   TAMBLOR_TEST_AS_USER=0   only the first run
#   TAMBLOR_TEST_TIERS=RE    only the tiers whose label matches (ctest -L RE)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
shift || true
tiers=()
if [ -n "${TAMBLOR_TEST_TIERS:-}" ]; then tiers=(-L "$TAMBLOR_TEST_TIERS"); fi

scripts/setup.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "${tiers[@]}"

if [ "$(id -u)" -ne 0 ] || [ "${TAMBLOR_TEST_AS_USER:-1}" = 0 ]; then exit 0; fi

# A tree of the user's own under /var/tmp: the checkout may lie where the user cannot
# reach (under /root), and a build made by root is not the user's to write. It costs a
# second build, which also shows that nothing in the build needs root.
user=$(scripts/ordinary-user.sh)
echo "== The same tests as $user, an ordinary user with FUSE"
tree=$(mktemp -d /var/tmp/tamblor-user-test-XXXXXX)
trap 'rm -rf "$tree"' EXIT
chmod 755 "$tree"
chown "$user:" "$tree"
as_user() { (cd "$tree" && runuser -u "$user" -- "$@"); }
# The working tree as it is, without build folders (those of .gitignore).
tar --anchored --exclude='./build*' --exclude=./fuzz/corpus-work --exclude=./.git -cf - . |
  as_user sh -c 'mkdir src && tar -xf - -C src'
as_user cmake -S src -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
as_user cmake --build build
as_user ctest --test-dir build --output-on-failure -j "$(nproc)" "${tiers[@]}"
