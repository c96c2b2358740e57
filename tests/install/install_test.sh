#!/bin/sh
# What `cmake --install` puts in a prefix works from there: both programs,
# their manual pages, the copyright file and changelog, a demo bank the
# installed banktool writes and lists, and the installed player's message for
# a missing bank.
#   install_test.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/bankplay-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for f in bin/bankplay bin/banktool; do
  [ -x "$prefix/$f" ] || fail "$f is not installed"
done
for f in share/doc/bankplay/copyright share/doc/bankplay/changelog.Debian.gz; do
  [ -s "$prefix/$f" ] || fail "$f is not installed"
done
for page in bankplay banktool; do
  man="$prefix/share/man/man1/$page.1.gz"
  [ -f "$man" ] || fail "share/man/man1/$page.1.gz is not installed"
  gzip -dc "$man" | grep -q "@PROJECT_VERSION@" && fail "$page.1 was installed unconfigured"
  if command -v groff >/dev/null 2>&1; then
    warnings=$(gzip -dc "$man" | groff -man -Tutf8 -ww -z 2>&1) || fail "$page.1 does not format"
    [ -z "$warnings" ] || fail "$page.1: $warnings"
  fi
done

"$prefix/bin/banktool" demo "$prefix/demo.bank" >/dev/null || fail "banktool demo failed"
"$prefix/bin/banktool" list "$prefix/demo.bank" | tail -1 | grep -qx '7 instruments, all load' \
  || fail "banktool list does not accept the demo bank"

status=0
out=$("$prefix/bin/bankplay" "$prefix/missing.bank" </dev/null 2>/dev/null) || status=$?
[ "$status" -eq 1 ] || fail "bankplay on a missing bank exited $status"
[ "$out" = "Can't open file $prefix/missing.bank" ] || fail "bankplay printed: $out"
echo "install_test: installed and working in a temporary prefix"
