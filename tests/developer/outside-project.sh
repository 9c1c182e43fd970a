#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds two programs of an outside project
# against it, one with find_package(TamblorClient) and one with pkg-config, and runs
# both. Usage: outside-project.sh SOURCE_DIR BUILD_DIR SANITIZE(ON|OFF)
set -euo pipefail
source_dir=$1 build_dir=$2 sanitize=$3

work=$(mktemp -d /tmp/tamblor-outside-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# A library built with the sanitizers needs their runtimes in the program too.
flags=
if [ "$sanitize" = ON ]; then flags="-fsanitize=address,undefined"; fi

echo "find_package(TamblorClient) with CMAKE_PREFIX_PATH=$prefix"
cmake -S "$source_dir/tests/developer/outside-project" -B "$work/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/build" >/dev/null
mkdir "$work/cmake-run"
"$work/build/uses-client" "$work/cmake-run"

echo "pkg-config --cflags --libs tamblor-client"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir tamblor-client)
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -Werror $flags "$source_dir/tests/developer/outside-project/uses-c-api.c" \
  $(pkg-config --cflags --libs tamblor-client) -Wl,-rpath,"$libdir" -o "$work/uses-c-api"
mkdir "$work/c-run"
"$work/uses-c-api" "$work/c-run"

# The library's interface stays that of its first version: the same SONAME, and every
# call published then still under the symbol version it was published in.
echo "ABI of $libdir/libtamblor-client.so.1"
library=$libdir/libtamblor-client.so.1
if ! readelf -d "$library" | grep -qF 'Library soname: [libtamblor-client.so.1]'; then
  echo "the SONAME is not libtamblor-client.so.1" >&2
  exit 1
fi
symbols=$(readelf --dyn-syms -W "$library")
for call in tamblor_write_plan tamblor_write_plan_with_confirmation tamblor_confirm_update \
  tamblor_start_updater tamblor_take_status tamblor_status_free; do
  if ! grep -qE " $call@@TAMBLOR_CLIENT_1\$" <<<"$symbols"; then
    echo "$call is not exported as $call@@TAMBLOR_CLIENT_1" >&2
    exit 1
  fi
done
