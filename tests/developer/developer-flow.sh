#!/usr/bin/env bash
# The steps for app developers (docs/app-developers.md), run as written there: the
# signing-identity recipe (the page's block must be examples/make-signing-identity.sh's,
# which runs it), the trust file of an installation, and a release of the sample app with
# tamblor-release, whose record must describe the image it made, added to a signed feed.
# Usage: developer-flow.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
team=TEAMDEV042

work=$(mktemp -d /tmp/tamblor-developer-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "developer-flow: $*" >&2; exit 1; }
# The names in a folder, hidden ones too, one a line, sorted.
names_in() { find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort; }

echo "docs/app-developers.md shows the recipe of examples/make-signing-identity.sh as it is"
awk '/^<!-- recipe: examples\/make-signing-identity.sh -->$/ { getline; inside = 1; next }
     inside && /^```$/ { exit }
     inside' "$source_dir/docs/app-developers.md" > "$work/readme-recipe"
sed -n '/^# --- recipe/,/^# --- end of recipe/p' "$source_dir/examples/make-signing-identity.sh" |
  sed '1d;$d' > "$work/script-recipe"
[ -s "$work/readme-recipe" ] || fail "docs/app-developers.md has no recipe block"
diff -u "$work/script-recipe" "$work/readme-recipe" ||
  fail "docs/app-developers.md's recipe differs from the script's"

echo "A signing identity"
"$source_dir/examples/make-signing-identity.sh" "$work/identity" "$team" "Example Developer" \
  >/dev/null 2>&1
cd "$work/identity"
openssl verify -CAfile root.pem -untrusted chain.pem developer.pem >/dev/null
openssl x509 -in developer.pem -noout -ext extendedKeyUsage | grep -q "Code Signing" ||
  fail "the signing certificate does not allow code signing"
openssl x509 -in developer.pem -noout -subject -nameopt multiline |
  grep -q "organizationalUnitName *= *$team$" || fail "the team is not the certificate's OU"
for key in root.key intermediate.key developer.key; do
  [ "$(stat -c %a "$key")" = 600 ] || fail "$key is readable by others"
done
[ "$(names_in .)" = "$(printf '%s\n' chain.pem developer.key developer.pem intermediate.key \
  intermediate.pem root.key root.pem)" ] || fail "unexpected files: $(names_in . | tr '\n' ' ')"

echo "An installation that trusts it"
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
install -D -m 644 root.pem "$prefix/share/tamblor/trusted-signers.pem"

echo "A release"
"$source_dir/examples/sample-app/make-bundle.sh" "$build_dir" build/Tamblor.app 2.0 200
"$prefix/bin/tamblor-release" --key developer.key --cert developer.pem --chain chain.pem \
  --output releases/ build/Tamblor.app >/dev/null
[ "$(names_in releases)" = "$(printf '%s\n' Tamblor-2.0.dmg Tamblor-2.0.json)" ] ||
  fail "unexpected release files: $(names_in releases | tr '\n' ' ')"
record=releases/Tamblor-2.0.json
checksum=$(sha256sum releases/Tamblor-2.0.dmg | cut -d' ' -f1)
for member in "\"bundleIdentifier\": \"com.tamblor.app\"" "\"version\": \"2.0\"" \
  "\"build\": \"200\"" "\"teamIdentifier\": \"$team\"" "\"sha256\": \"$checksum\"" \
  "\"image\": \"Tamblor-2.0.dmg\""; do
  grep -qF "$member" "$record" || fail "$record lacks $member"
done

echo "A release added to the signed feed, its signature plain CMS over the feed's bytes"
"$prefix/bin/tamblor-release" --key developer.key --cert developer.pem --chain chain.pem \
  --output site/releases/ --feed site/feed.json build/Tamblor.app >/dev/null
grep -qF '"image": "releases/Tamblor-2.0.dmg"' site/feed.json || fail "the feed lacks the image's path"
openssl cms -verify -binary -inform DER -in site/feed.json.sig -content site/feed.json \
  -CAfile root.pem -purpose any -out /dev/null 2>"$work/error" ||
  fail "the feed's signature does not verify: $(cat "$work/error")"

echo "Without the chain, the release is refused, and the error asks for the chain"
if "$prefix/bin/tamblor-release" --key developer.key --cert developer.pem \
  --output unchained/ build/Tamblor.app 2>"$work/error"; then
  fail "released without the intermediate"
fi
grep -q "trusted-signers.pem: its issuer .* is none of those roots.* --chain CHAIN.pem" "$work/error" ||
  fail "unexpected failure: $(cat "$work/error")"
