#!/usr/bin/env bash
# Feeds the binpatch command crafted inputs of a few hundred KB that are valid LZMA2 of 1 GiB of
# zeros, and prints for each the outcome, the wall and CPU time and the peak resident memory
# (/usr/bin/time -v). Goal: every input fails (or succeeds) within 256 MB and a few seconds,
# without reserving gigabytes of address space: each input also runs with its address space
# limited to 256 MiB and must end the same way.
#   - containers (unpack): a dictionary property of 40 (4 GiB); the largest valid dictionary
#     (64 MiB) with the right checksum (succeeds and writes 1 GiB) and with --size; directive 2
#     with a body of zeros and with valid set headers in front of the zeros;
#   - diffs (apply-diff): method 1 whose control region is the 1 GiB block (new size 5: zero
#     triples to its end; new size 0: succeeds); method 2 with new size 0 and the block as body.
# The raw LZMA2 data is made once by xz and kept in bench/cache.
#
# Usage: bench/binpatch_crafted.sh [BINPATCH]   (default: build/deps/binpatch/binpatch)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
binpatch=$(realpath "${1:-build/deps/binpatch/binpatch}")
cache=$root/bench/cache/crafted
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in xz gzip /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -x "$binpatch" ] || { echo "binpatch not found at $binpatch; build it with scripts/build.sh build" >&2; exit 1; }
mkdir -p "$cache"

gib=$((1 << 30))
varint() {
  local v=$1 out=""
  while [ "$v" -ge 128 ]; do
    out+=$(printf '\\x%02x' $(( (v & 127) | 128 )))
    v=$(( v >> 7 ))
  done
  out+=$(printf '\\x%02x' "$v")
  printf "$out"
}
# raw LZMA2 of HEAD followed by zeros up to SIZE bytes, made once: raw NAME SIZE [HEAD-FILE]
raw() {
  local name=$1 size=$2 head=${3:-/dev/null}
  if [ ! -s "$cache/$name.raw" ]; then
    { cat "$head"; head -c $(( size - $(stat -c %s "$head") )) /dev/zero; } |
      xz --format=raw --lzma2=preset=0,dict=1MiB -c >"$cache/$name.raw.tmp"
    mv "$cache/$name.raw.tmp" "$cache/$name.raw"
  fi
}
# block PROPERTY SIZE NAME: the engine's block header in front of raw data
block() { printf "\\x$(printf %02x "$1")"; varint "$2"; cat "$cache/$3.raw"; }
container() { varint 132781929; varint "$1"; varint "$2"; block "$3" "$4" "$5"; }

raw zeros $gib
if [ ! -s "$cache/zeros.checksum" ]; then
  crc=$(head -c $gib /dev/zero | gzip -1 | tail -c 8 | head -c 4 | od -An -tu4 | tr -d ' ')
  echo $(( crc ^ 0xFFFFFFFF )) >"$cache/zeros.checksum"
fi
checksum=$(cat "$cache/zeros.checksum")
# A set of two streams that fills the body, the first holding a program's set of nine streams.
{
  varint 20090218; varint 2; varint $(( gib - 11 - 4 )); varint 4
  varint 20090218; varint 9; varint $(( gib - 11 - 4 - 18 )); head -c 8 /dev/zero
} >"$work/sets.head"
raw sets $gib "$work/sets.head"

container 0 1 40 $gib zeros >"$work/dictionary40._lzma2_"
container "$checksum" 1 28 $gib zeros >"$work/valid._lzma2_"
container 0 2 28 $gib zeros >"$work/directive2._lzma2_"
container 0 2 28 $gib sets >"$work/directive2-sets._lzma2_"
extra5() { printf '\x00\x05\x01\x00\x04abcde\x00'; }
empty() { printf '\x00\x00\x00'; }
{ printf '\x01'; varint 5; block 28 $gib zeros; empty; extra5; } >"$work/method1-size5.diff"
{ printf '\x01'; varint 0; block 28 $gib zeros; empty; empty; } >"$work/method1-size0.diff"
{ printf '\x02'; varint 0; block 28 $gib zeros; } >"$work/method2-size0.diff"
printf 'old data' >"$work/old"

# Each input runs twice: measured by /usr/bin/time -v, and under an address-space limit of
# 256 MiB (ulimit -v), where it must end the same way.
printf '%-50s %7s %6s %8s %8s %10s %12s  %s\n' "input" "size" "status" "wall" "cpu" "peak RSS" "in 256 MiB" "reason"
run() {
  local name=$1 input=$2 status=0 limited=0 start end
  shift 2
  rm -f "$work/out"
  start=$EPOCHREALTIME
  /usr/bin/time -v -o "$work/time" "$binpatch" "$@" 2>"$work/stderr" || status=$?
  end=$EPOCHREALTIME
  rm -f "$work/out"
  (ulimit -v $((256 * 1024)) && exec "$binpatch" "$@" 2>/dev/null) || limited=$?
  printf '%-50s %6sK %6s %7.2fs %7.2fs %9sK %12s  %s\n' "$name" $(( $(stat -c %s "$input") / 1024 )) "$status" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" \
    "$(awk -F': ' '/User time|System time/ {t += $2} END {print t}' "$work/time")" \
    "$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")" \
    "$([ "$limited" = "$status" ] && echo "same" || echo "status $limited")" \
    "$(sed -n 's/^binpatch: [a-z-]* failed: //p' "$work/stderr")"
}
run "unpack, dictionary property 40" "$work/dictionary40._lzma2_" unpack "$work/dictionary40._lzma2_" "$work/out"
run "unpack, 64 MiB dictionary, valid (writes 1 GiB)" "$work/valid._lzma2_" unpack "$work/valid._lzma2_" "$work/out"
run "unpack --size 4096, 64 MiB dictionary" "$work/valid._lzma2_" unpack --size 4096 "$work/valid._lzma2_" "$work/out"
run "unpack, directive 2, body of zeros" "$work/directive2._lzma2_" unpack "$work/directive2._lzma2_" "$work/out"
run "unpack, directive 2, set headers, then zeros" "$work/directive2-sets._lzma2_" unpack "$work/directive2-sets._lzma2_" "$work/out"
run "apply-diff, method 1, zero control, new size 5" "$work/method1-size5.diff" apply-diff "$work/old" "$work/method1-size5.diff" "$work/out"
run "apply-diff, method 1, zero control, new size 0" "$work/method1-size0.diff" apply-diff "$work/old" "$work/method1-size0.diff" "$work/out"
run "apply-diff, method 2, new size 0, body of zeros" "$work/method2-size0.diff" apply-diff "$work/old" "$work/method2-size0.diff" "$work/out"
