#!/bin/sh
# Installs the build tree into a scratch prefix and checks what lands there.
set -eu
cmake=$1
build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/fsjson"
gzip -t "$prefix/share/man/man1/fsjson.1.gz"
gzip -dc "$prefix/share/man/man1/fsjson.1.gz" | grep -q '^\.TH FSJSON 1 '
grep -qx 'License: Expat' "$prefix/share/doc/fsjson/copyright"
grep -q 'THE SOFTWARE IS PROVIDED "AS IS"' "$prefix/share/doc/fsjson/copyright"
gzip -dc "$prefix/share/doc/fsjson/changelog.gz" | grep -q '^fsjson ('
grep -q '"\$schema": "https://json-schema.org/draft/2020-12/schema"' "$prefix/share/doc/fsjson/fsjson.schema.json"
grep -q '"\$schema": "https://json-schema.org/draft/2020-12/schema"' "$prefix/share/doc/fsjson/fsjson-lines.schema.json"
grep -q '"\$schema": "https://json-schema.org/draft/2020-12/schema"' "$prefix/share/doc/fsjson/fsjson-lines-diff.schema.json"
test "$("$prefix/bin/fsjson" -c "$prefix/bin/fsjson" | head -n 1)" = "3Compact mode"
test -x "$prefix/bin/fsjson-restore"
gzip -dc "$prefix/share/man/man1/fsjson-restore.1.gz" | grep -q '^\.TH FSJSON-RESTORE 1 '
"$prefix/bin/fsjson" -c "$prefix/bin/fsjson" | "$prefix/bin/fsjson-restore" - "$prefix/copy"
cmp "$prefix/bin/fsjson" "$prefix/copy"
rm "$prefix/copy"
test -x "$prefix/bin/fsjson-lines"
gzip -dc "$prefix/share/man/man1/fsjson-lines.1.gz" | grep -q '^\.TH FSJSON-LINES 1 '
test "$("$prefix/bin/fsjson" -c "$prefix/bin/fsjson" | "$prefix/bin/fsjson-lines" --stable |
  sed 's/.*"sha256":"\([0-9a-f]*\)".*/\1/')" = "$(sha256sum <"$prefix/bin/fsjson" | cut -d' ' -f1)"
for program in fsjson-restore fsjson-lines; do
  grep -q "^complete .* $program\$" "$prefix/share/bash-completion/completions/$program"
done
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
