#!/usr/bin/env bash
# Compares ensemble patches (binpatch gen/apply) with the plain binpatch diff, bsdiff, xdelta3,
# zstd --patch-from and xz -9 of the new file, side by side on real executables in consecutive
# versions of every format, and prints one row per pair, then the medians per format and over
# the corpus against the goals:
#   patch size <= 0.5x bsdiff's and <= 0.6x zstd's; never larger than binpatch diff + 64 bytes
#   apply time <= bspatch's (2x on every pair); apply peak memory <= 1.5x bspatch's
#   generation time <= bsdiff's (2x on every pair); generation peak memory <= 2x bsdiff's
# Every patch is applied and compared with the new file. Inputs are fetched into
# bench/cache/exe (never committed): the two newest versions Debian's archive holds of packages
# for amd64, i386 and armhf, and npm packages with prebuilt Windows, macOS and Linux binaries.
# The time ratios against bsdiff and bspatch are medians over runs of ours and theirs in turn
# (GEN_RUNS generation pairs, default 3; APPLY_RUNS apply pairs, default 5), so that the machine's
# drift falls on both; the other wall times are the best of REPEAT runs (default 1); peak memory
# from /usr/bin/time -v.
#
# Usage: bench/ensemble_vs_tools.sh [BUILD_DIR]   (default: build)
#        FETCH_ONLY=1 bench/ensemble_vs_tools.sh  fetches the inputs and prints their paths
#        ONLY=REGEX bench/ensemble_vs_tools.sh    measures the pairs whose name matches
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:-build}")
cache=$root/bench/cache/exe
. bench/fetch.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repeat=${REPEAT:-1}

need=()
for tool in bsdiff xdelta3 zstd; do command -v "$tool" >/dev/null || need+=("$tool"); done
if [ "${#need[@]}" -gt 0 ] && [ -z "${FETCH_ONLY:-}" ]; then
  apt-get install -y -q bsdiff xdelta3 zstd >/dev/null
fi
for tool in xz /usr/bin/time apt-get dpkg-deb npm cmp; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
mkdir -p "$cache"

if ! dpkg --print-foreign-architectures | grep -q i386 || ! dpkg --print-foreign-architectures | grep -q armhf; then
  dpkg --add-architecture i386
  dpkg --add-architecture armhf
  apt-get update -q >/dev/null
fi

# Debian package (with architecture), format, path inside the package.
debian_inputs=(
  "libssl3:amd64 ELF_64_X64 usr/lib/x86_64-linux-gnu/libcrypto.so.3"
  "git:amd64 ELF_64_X64 usr/bin/git"
  "libcurl4:amd64 ELF_64_X64 usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0"
  "libssl3:i386 ELF_32_X86 usr/lib/i386-linux-gnu/libcrypto.so.3"
  "libcurl4:i386 ELF_32_X86 usr/lib/i386-linux-gnu/libcurl.so.4.8.0"
  "expat:i386 ELF_32_X86 usr/bin/xmlwf"
  "libssl3:armhf ELF_32_ARM usr/lib/arm-linux-gnueabihf/libcrypto.so.3"
  "libcurl4:armhf ELF_32_ARM usr/lib/arm-linux-gnueabihf/libcurl.so.4.8.0"
  "expat:armhf ELF_32_ARM usr/bin/xmlwf"
)
# npm package, format, old version, new version, path inside the package.
npm_inputs=(
  "@esbuild/linux-x64 ELF_64_X64 0.19.0 0.19.1 bin/esbuild"
  "@rollup/rollup-linux-x64-gnu ELF_64_X64 4.9.0 4.9.1 rollup.linux-x64-gnu.node"
  "@rollup/rollup-win32-ia32-msvc PE32 4.9.0 4.9.1 rollup.win32-ia32-msvc.node"
  "@esbuild/win32-ia32 PE32 0.19.0 0.19.1 esbuild.exe"
  "@rollup/rollup-win32-x64-msvc PE32+ 4.9.0 4.9.1 rollup.win32-x64-msvc.node"
  "@esbuild/win32-x64 PE32+ 0.19.0 0.19.1 esbuild.exe"
  "@rollup/rollup-darwin-x64 MACHO_X64 4.9.0 4.9.1 rollup.darwin-x64.node"
  "@esbuild/darwin-x64 MACHO_X64 0.19.0 0.19.1 bin/esbuild"
  "fsevents MACHO_FAT 2.3.2 2.3.3 fsevents.node"
)

pairs=() # "format|name|old|new"

fetch_debian() {
  local package=$1 format=$2 path=$3 versions old new
  mapfile -t versions < <(debian_versions "$package")
  [ "${#versions[@]}" -eq 2 ] || { echo "skipping $package: fewer than two versions" >&2; return; }
  old=$(debian_file "$package" "${versions[0]}" "$path")
  new=$(debian_file "$package" "${versions[1]}" "$path")
  pairs+=("$format|$package ${versions[0]}>${versions[1]}|$old|$new")
}

fetch_npm() {
  local package=$1 format=$2 path=$5 old new
  old=$(npm_file "$package" "$3" "$path")
  new=$(npm_file "$package" "$4" "$path")
  pairs+=("$format|$package $3>$4|$old|$new")
}

for entry in "${debian_inputs[@]}"; do fetch_debian $entry; done
for entry in "${npm_inputs[@]}"; do fetch_npm $entry; done
# ONLY=REGEX keeps the pairs whose name matches.
if [ -n "${ONLY:-}" ]; then
  kept=()
  for pair in "${pairs[@]}"; do
    IFS='|' read -r _ name _ _ <<<"$pair"
    if [[ $name =~ $ONLY ]]; then kept+=("$pair"); fi
  done
  pairs=("${kept[@]}")
fi
if [ -n "${FETCH_ONLY:-}" ]; then
  printf '%s\n' "${pairs[@]}"
  exit 0
fi

binpatch=$build/deps/binpatch/binpatch
[ -x "$binpatch" ] || { echo "binpatch not found at $binpatch" >&2; exit 1; }

# measure CMD...: runs CMD REPEAT times; sets $best_time (seconds) and $peak_kb.
measure() {
  local start end elapsed kb
  best_time=
  peak_kb=0
  for ((i = 0; i < repeat; i++)); do
    start=$EPOCHREALTIME
    /usr/bin/time -v -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
    end=$EPOCHREALTIME
    elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f", b - a}')
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
    if [ -z "$best_time" ] || awk -v a="$elapsed" -v b="$best_time" 'BEGIN {exit !(a < b)}'; then best_time=$elapsed; fi
    if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
  done
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit } m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m }'; }

# wall CMD...: prints the command's wall time in seconds.
wall() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.6f", b - a}'
}

# alternate N A... -- B...: runs A and B in turn N times; sets $ratio to the median of A's wall
# time over B's, run by run.
alternate() {
  local n=$1 a=() b=() side=a x i ratios=() ta tb
  shift
  for x in "$@"; do
    if [ "$side" = a ] && [ "$x" = -- ]; then side=b; elif [ "$side" = a ]; then a+=("$x"); else b+=("$x"); fi
  done
  for ((i = 0; i < n; i++)); do
    ta=$(wall "${a[@]}") && tb=$(wall "${b[@]}") || return 1
    ratios+=("$(awk -v a="$ta" -v b="$tb" 'BEGIN {printf "%.6f", a / b}')")
  done
  ratio=$(printf '%s\n' "${ratios[@]}" | median)
}
size() { stat -c %s "$1"; }
same() { cmp -s "$1" "$2" || { echo "$3 gave a different file for $name" >&2; exit 1; }; }

results=$work/results
: >"$results"
printf '%-10s %-46s %9s %9s %9s %9s %9s %9s %9s  %7s %7s %7s  %6s %6s  %7s %7s\n' format pair new gen diff bsdiff \
  xdelta3 zstd xz-9 gen/bs gen/zst gen-dif ap/bsp am/bsp gt/bs gm/bs
for pair in "${pairs[@]}"; do
  IFS='|' read -r format name old new <<<"$pair"
  o=$(size "$old") n=$(size "$new")

  measure "$binpatch" gen "$old" "$new" "$work/p.gen"; gen_time=$best_time gen_mem=$peak_kb
  measure "$binpatch" apply "$old" "$work/p.gen" "$work/n.gen"; ap_time=$best_time ap_mem=$peak_kb
  same "$work/n.gen" "$new" "binpatch apply"
  "$binpatch" diff "$old" "$new" "$work/p.diff"
  measure bsdiff "$old" "$new" "$work/p.bs"; bs_time=$best_time bs_mem=$peak_kb
  measure bspatch "$old" "$work/n.bs" "$work/p.bs"; bsp_time=$best_time bsp_mem=$peak_kb
  same "$work/n.bs" "$new" bspatch
  alternate "${GEN_RUNS:-3}" "$binpatch" gen "$old" "$new" "$work/p.gen2" -- bsdiff "$old" "$new" "$work/p.bs2"
  gen_ratio=$ratio
  alternate "${APPLY_RUNS:-5}" "$binpatch" apply "$old" "$work/p.gen" "$work/n.gen2" -- \
    bspatch "$old" "$work/n.bs2" "$work/p.bs"
  apply_ratio=$ratio
  # xdelta3 takes a source window of at least 512 KiB.
  xdelta3 -e -9 -S lzma -B "$((o > 524288 ? o : 524288))" -f -s "$old" "$new" "$work/p.xd"
  measure xdelta3 -d -f -s "$old" "$work/p.xd" "$work/n.xd"; xd_time=$best_time
  same "$work/n.xd" "$new" "xdelta3 -d"
  # zstd advises on its optimal parser on stderr; the settings compared are the ones given.
  zstd -q -f --ultra -22 --long=27 --patch-from="$old" "$new" -o "$work/p.zst" 2>/dev/null
  measure zstd -q -f -d --long=27 --patch-from="$old" "$work/p.zst" -o "$work/n.zst"; zd_time=$best_time
  same "$work/n.zst" "$new" "zstd -d --patch-from"
  xz -9 -c "$new" >"$work/n.xz"

  g=$(size "$work/p.gen") d=$(size "$work/p.diff") b=$(size "$work/p.bs") x=$(size "$work/p.xd") z=$(size "$work/p.zst")
  xzs=$(size "$work/n.xz")
  echo "$format $g $d $b $x $z $xzs $gen_time $gen_mem $ap_time $ap_mem $bs_time $bs_mem $bsp_time $xd_time $zd_time $o $n $gen_ratio $apply_ratio $bsp_mem" >>"$results"
  awk -v f="$format" -v p="$name" -v n="$n" -v g="$g" -v d="$d" -v b="$b" -v x="$x" -v z="$z" -v xz="$xzs" \
    -v gt="$gen_time" -v gm="$gen_mem" -v at="$ap_time" -v am="$ap_mem" -v bt="$bs_time" -v bm="$bs_mem" \
    -v gr="$gen_ratio" -v ar="$apply_ratio" -v bpm="$bsp_mem" 'BEGIN {
      printf "%-10s %-46s %9d %9d %9d %9d %9d %9d %9d  %7.3f %7.3f %7d  %6.2f %6.2f  %7.2f %7.2f\n", f, substr(p, 1, 46),
        n, g, d, b, x, z, xz, g / b, g / z, g - d, ar, am / bpm, gr, gm / bm }'
done

echo
echo "Apply times (s): binpatch apply, bspatch, xdelta3 -d, zstd -d --patch-from; per pair in $results order"
awk '{ printf "  %-10s %7.3f %7.3f %7.3f %7.3f\n", $1, $10, $14, $15, $16 }' "$results"
echo
echo "Medians (gen/bsdiff, gen/zstd, gen/xz, apply/bspatch, apply memory/bspatch, gen time/bsdiff, gen memory/bsdiff):"
for f in $(awk '{print $1}' "$results" | sort -u) ALL; do
  sel() { awk -v f="$f" '$1 == f || f == "ALL"' "$results"; }
  printf '  %-10s %6s %6s %6s %6s %6s %6s %6s\n' "$f" \
    "$(sel | awk '{print $2 / $4}' | median)" "$(sel | awk '{print $2 / $6}' | median)" \
    "$(sel | awk '{print $2 / $7}' | median)" "$(sel | awk '{print $20}' | median)" \
    "$(sel | awk '{print $11 / $21}' | median)" "$(sel | awk '{print $19}' | median)" \
    "$(sel | awk '{print $9 / $13}' | median)"
done
worst=$(awk '{ print $2 - $3 }' "$results" | sort -g | tail -1)
echo "Largest gen - diff over the corpus: $worst bytes (goal <= 64)"
