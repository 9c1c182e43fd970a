#!/usr/bin/env bash
# Puts the built sample application into a bundle.
# Usage: make-bundle.sh BUILD_DIR BUNDLE VERSION BUILD [IDENTIFIER]
#
# BUNDLE is NAME.app; it receives Contents/Info.plist, Contents/MacOS/NAME (the
# executable) and Contents/Frameworks/ with the client library it runs with.
set -euo pipefail

if [ $# -lt 4 ] || [ $# -gt 5 ]; then
  echo "usage: $0 BUILD_DIR BUNDLE VERSION BUILD [IDENTIFIER]" >&2
  exit 2
fi
build_dir=$1 bundle=$2 version=$3 build=$4 identifier=${5:-com.tamblor.app}
name=$(basename "$bundle" .app)

# The library under its SONAME (libtamblor-client.so.MAJOR), the name the executable asks for.
library=$(find "$build_dir/lib" -maxdepth 1 -name 'libtamblor-client.so.*' ! -name '*.*.*.*' | head -n 1)
if [ -z "$library" ]; then
  echo "$0: no libtamblor-client in $build_dir/lib: build first" >&2
  exit 1
fi

rm -rf "$bundle"
mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Frameworks"
cp "$build_dir/examples/tamblor-sample-app" "$bundle/Contents/MacOS/$name"
cp -L "$library" "$bundle/Contents/Frameworks/"
cat > "$bundle/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>$name</string>
  <key>CFBundleIdentifier</key><string>$identifier</string>
  <key>CFBundleShortVersionString</key><string>$version</string>
  <key>CFBundleVersion</key><string>$build</string>
</dict>
</plist>
PLIST
