#!/usr/bin/env bash
# Regenerates tests/fixtures/minisign with Debian's minisign: two throw-away key
# pairs (only the public halves are kept), one small package and its signature
# in both forms (pre-hashed, the default, and legacy with -l).
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures/minisign"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
minisign -G -W -p good.pub -s good.key >/dev/null
minisign -G -W -p other.pub -s other.key >/dev/null
printf 'Quorvel update package fixture\n' > package.bin
minisign -S -s good.key -m package.bin -x package.bin.prehashed.minisig -t 'fixture prehashed' >/dev/null
minisign -S -l -s good.key -m package.bin -x package.bin.legacy.minisig -t 'fixture legacy' >/dev/null
mkdir -p "$out"
cp good.pub other.pub package.bin package.bin.prehashed.minisig package.bin.legacy.minisig "$out/"
