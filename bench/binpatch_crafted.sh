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
#   - patches (apply): a final diff followed by 384 MiB of zeros with the right checksum; an
#     element correction of 100 MiB; 384 Mi element types for a 15-byte old file; an empty
#     element per byte of a 12 MiB old file;
#   - containers under --size 1: nine programs of 32 MiB; a program of 100 Mi operations;
#   - generation: runs of zeros against runs, an executable with 1 MiB of zeros appended, an
#     empty old file, and an output that is the old file (which must be left as it was).
# The raw LZMA2 data is made once by xz (from Python for the structured inputs) and kept in
# bench/cache.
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

# Patches, programs and generation inputs of the kinds an attacker would craft (each one
# line below): streams with bytes past what a diff can use, element descriptions beyond what the
# old file can hold, programs larger than the expected size, runs of one byte value for the
# search, and outputs that are inputs. Their data is made by a short Python program and raw xz.
command -v python3 >/dev/null || { echo "missing tool: python3" >&2; exit 1; }
mib=$((1 << 20))
# rawfrom NAME PYTHON: raw LZMA2 of what the Python statements write with out.write, made once;
# sets rawsize to the number of bytes written.
rawfrom() {
  local name=$1 program=$2
  if [ ! -s "$cache/$name.raw" ] || [ ! -s "$cache/$name.size" ]; then
    python3 -c "import sys
class Out:
    n = 0
    def write(self, b):
        Out.n += len(b)
        sys.stdout.buffer.write(b)
out = Out()
def varint(v):
    b = bytearray()
    while v >= 128:
        b.append((v & 127) | 128); v >>= 7
    b.append(v); return bytes(b)
def zigzag(v): return varint(2 * v if v >= 0 else ~(2 * v) & 0xFFFFFFFF)
def chunks(data, count):
    for _ in range(count // len(data)): out.write(data)
    out.write(data[:count % len(data)])
$program
open('$cache/$name.size.tmp', 'w').write(str(Out.n))" | xz --format=raw --lzma2=preset=0,dict=1MiB -c >"$cache/$name.raw.tmp"
    mv "$cache/$name.raw.tmp" "$cache/$name.raw"
    mv "$cache/$name.size.tmp" "$cache/$name.size"
  fi
  rawsize=$(cat "$cache/$name.size")
}
crc() { local c; c=$(gzip -c <"$1" | tail -c 8 | head -c 4 | od -An -tu4 | tr -d ' '); echo $(( c ^ 0xFFFFFFFF )); }
patchhead() { varint 7696195; varint 20110216; varint "$1"; varint "$2"; varint "$3"; }
exe=$root/tests/data/binpatch/xmlwf_2.5.0-1+deb12u2
printf 'eighteen byte file' >"$work/eighteen"
head -c $((12 * mib)) /dev/zero >"$work/old12"
identity0='b"\x00\x0f\x03\x0f\x00\x1e\x00\x00" + bytes(15)'
identity1='b"\x00\x10\x03\x10\x00\x20\x00\x00" + bytes(16)'
zeros=$((384 * mib))
rawfrom trailing "final = b'\x00\x12\x03\x00\x12\x00\x24\x00eighteen byte file'
s = [b'\x00', $identity0, $identity0, final]
out.write(varint(20090218) + varint(4) + b''.join(varint(len(x)) for x in s[:3]) + varint(len(final) + $zeros))
out.write(b''.join(s)); chunks(bytes(1 << 20), $zeros)"
{ patchhead "$(crc "$work/old")" "$(crc "$work/eighteen")" 0; block 28 "$rawsize" trailing; } >"$work/trailing.patch"
ops=$((100 * mib))
rawfrom correction "control = b'\x00' + zigzag($ops) + b'\x00'
d = b'\x00' + varint($ops) + varint(len(control)) + b'\x00' + varint($ops) + control
s = [b'\x01\x05\x00' + varint($(stat -c %s "$exe")), $identity1]
out.write(varint(20090218) + varint(4) + b''.join(varint(len(x)) for x in s) + varint(len(d) + $ops) + varint(0))
out.write(b''.join(s) + d); chunks(bytes(1 << 20), $ops)"
{ patchhead "$(crc "$exe")" 0 0; block 28 "$rawsize" correction; } >"$work/correction.patch"
types=$((384 * mib))
rawfrom types "out.write(varint(20090218) + varint(4) + varint(len(varint($types)) + $types) + bytes(3) + varint($types))
chunks(b'\x01' * (1 << 20), $types)"
printf 'fifteen bytes!!' >"$work/old15"
{ patchhead "$(crc "$work/old15")" 0 0; block 28 "$rawsize" types; } >"$work/types.patch"
elements=$((12 * mib))
rawfrom empty-elements "d = bytearray(varint($elements)) + b'\x02' * $elements
for i in range($elements): d += varint(i) + b'\x00'
s = [bytes(d), $identity0, $identity0, b'']
out.write(varint(20090218) + varint(4) + b''.join(varint(len(x)) for x in s) + b''.join(s))"
{ patchhead "$(crc "$work/old12")" 0 0; block 28 "$rawsize" empty-elements; } >"$work/empty-elements.patch"
# Programs: image base and no origins; one copy op of N bytes, or N origin ops.
copying="lambda n: [b'\x00\x00', b'\x01\x01', varint(n), b'\x00', b'\x00', b'\x00', b'\x00', b'\x01' + varint(n), b'']"
rawfrom programs "copying = $copying
def program(streams, tail):
    return varint(20090218) + varint(9) + b''.join(varint(len(x)) for x in streams[:2]) + varint(len(streams[2]) + tail) + b''.join(varint(len(x)) for x in streams[3:])
diff = b'\x00\x01\x03\x00\x01\x00\x02\x00x'
n = 32 << 20
one = copying(n)
head = program(one, n)
length = len(head) + sum(len(x) for x in one) + n
out.write(varint(20090218) + varint(10) + b''.join(varint(length) for _ in range(9)) + varint(len(diff)))
for _ in range(9):
    out.write(head + b''.join(one[:3])); chunks(bytes(1 << 20), n); out.write(b''.join(one[3:]))
out.write(diff)"
printf 'x' >"$work/x"
{ varint 132781929; varint "$(crc "$work/x")"; varint 2; block 28 "$rawsize" programs; } >"$work/programs._lzma2_"
rawfrom operations "n = 100 << 20
streams = [b'\x00\x00', varint(n) + bytes(n), b'\x00', b'\x00', b'\x00', b'\x00', b'\x00', b'\x00', b'']
diff = b'\x00\x01\x03\x00\x01\x00\x02\x00x'
program = varint(20090218) + varint(9) + b''.join(varint(len(x)) for x in streams) + b''.join(streams)
out.write(varint(20090218) + varint(2) + varint(len(program)) + varint(len(diff)) + program + diff)"
{ varint 132781929; varint "$(crc "$work/x")"; varint 2; block 28 "$rawsize" operations; } >"$work/operations._lzma2_"
# Generation inputs: runs of zeros, an executable with zeros appended.
head -c $mib /dev/zero >"$work/z1"
{ head -c $((mib - 1)) /dev/zero; printf '\x01'; } >"$work/z1b"
{ head -c $mib /dev/zero; printf '\x01'; } >"$work/z1one"
{ head -c $((mib - 1)) /dev/zero; printf '\x01\x00'; } >"$work/z1shift"
head -c $((64 * mib)) /dev/zero >"$work/z64"
{ head -c $((64 * mib - 1)) /dev/zero; printf '\x01'; } >"$work/z64b"
{ cat "$exe"; head -c $mib /dev/zero; } >"$work/exez"
{ cat "$root/tests/data/binpatch/xmlwf_2.5.0-1+deb12u5"; head -c $mib /dev/zero; } >"$work/exez5"
: >"$work/empty"
cp "$exe" "$work/victim"

run "apply, final diff, then 384 MiB of zeros" "$work/trailing.patch" apply "$work/old" "$work/trailing.patch" "$work/out"
run "apply, element correction of 100 MiB" "$work/correction.patch" apply "$exe" "$work/correction.patch" "$work/out"
run "apply, 384 Mi element types, 15-byte old file" "$work/types.patch" apply "$work/old15" "$work/types.patch" "$work/out"
run "apply, an empty element per byte of 12 MiB" "$work/empty-elements.patch" apply "$work/old12" "$work/empty-elements.patch" "$work/out"
run "unpack --size 1, nine programs of 32 MiB" "$work/programs._lzma2_" unpack --size 1 "$work/programs._lzma2_" "$work/out"
run "unpack --size 1, 100 Mi operations" "$work/operations._lzma2_" unpack --size 1 "$work/operations._lzma2_" "$work/out"
run "gen, 1 MiB of zeros, last byte changed" "$work/z1b" gen "$work/z1" "$work/z1b" "$work/out"
run "diff, 1 MiB of zeros and a one, shifted" "$work/z1shift" diff "$work/z1one" "$work/z1shift" "$work/out"
run "gen, 64 MiB of zeros, last byte changed" "$work/z64b" gen "$work/z64" "$work/z64b" "$work/out"
run "gen, executable with 1 MiB of zeros appended" "$work/exez5" gen "$work/exez" "$work/exez5" "$work/out"
run "gen, empty old file" "$work/empty" gen "$work/empty" "$work/x" "$work/out"
run "gen, output is the old file" "$work/victim" gen "$work/victim" "$work/x" "$work/victim"
cmp -s "$exe" "$work/victim" || echo "gen replaced its old file" >&2
