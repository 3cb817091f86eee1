#!/usr/bin/env bash
# Compares the binpatch command with bsdiff/bspatch and xz on real executables in consecutive
# versions, side by side on the same inputs, and prints a table of ratios with the goals:
#   diff size (method 1)        <= bsdiff's patch          (and shown against xz -9 of the new file)
#   diff generation time, memory <= 0.5 x bsdiff's
#   apply time, memory          <= 1.0 x bspatch's
#   container size              within 1% of xz -9 --format=raw
#   unpack speed                >= 0.9 x xz -d's (unpack time <= 1/0.9 x xz's)
# Inputs are fetched into bench/cache (never committed): the two newest versions of Debian
# packages that the archive holds (apt-get download, dpkg-deb -x) and npm packages of prebuilt
# binaries (npm pack). Wall times are the best of REPEAT runs, peak memory the largest maximum
# resident set size that /usr/bin/time -v reports.
#
# Usage: bench/binpatch_vs_tools.sh [BINPATCH]   (default: build/deps/binpatch/binpatch)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
binpatch=$(realpath "${1:-build/deps/binpatch/binpatch}")
cache=$root/bench/cache/exe
. bench/fetch.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repeat=${REPEAT:-3}

for tool in bsdiff bspatch xz /usr/bin/time apt-get dpkg-deb npm; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -x "$binpatch" ] || { echo "binpatch not found at $binpatch; build it with scripts/build.sh build" >&2; exit 1; }
mkdir -p "$cache"

# Debian package, path inside it: the two newest versions in the archive.
debian_inputs=(
  "libssl3 usr/lib/x86_64-linux-gnu/libcrypto.so.3"
  "git usr/bin/git"
  "libcurl4 usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0"
)
# npm package, old version, new version, path inside the package.
npm_inputs=(
  "@esbuild/linux-x64 0.19.0 0.19.1 bin/esbuild"
)

pairs=() # "name|old file|new file"

fetch_debian() {
  local package=$1 path=$2 versions old new
  mapfile -t versions < <(debian_versions "$package")
  if [ "${#versions[@]}" -lt 2 ]; then
    echo "skipping $package: the archive holds fewer than two versions" >&2
    return
  fi
  old=$(debian_file "$package" "${versions[0]}" "$path")
  new=$(debian_file "$package" "${versions[1]}" "$path")
  pairs+=("$package ${versions[0]} -> ${versions[1]}|$old|$new")
}

fetch_npm() {
  local package=$1 path=$4 old new
  old=$(npm_file "$package" "$2" "$path")
  new=$(npm_file "$package" "$3" "$path")
  pairs+=("$package $2 -> $3|$old|$new")
}

for entry in "${debian_inputs[@]}"; do fetch_debian $entry; done
for entry in "${npm_inputs[@]}"; do fetch_npm $entry; done

# measure OUT CMD...: runs CMD REPEAT times; sets $best_time (seconds) and $peak_kb.
measure() {
  local out=$1 start end elapsed kb
  shift
  best_time=
  peak_kb=0
  for ((i = 0; i < repeat; i++)); do
    start=$EPOCHREALTIME
    /usr/bin/time -v -o "$work/time" "$@" >"$out" 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
    end=$EPOCHREALTIME
    elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f", b - a}')
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
    if [ -z "$best_time" ] || awk -v a="$elapsed" -v b="$best_time" 'BEGIN {exit !(a < b)}'; then best_time=$elapsed; fi
    if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
# met RATIO GOAL le|ge
met() { awk -v r="$1" -v g="$2" -v how="$3" 'BEGIN {ok = how == "le" ? r <= g : r >= g; print ok ? "yes" : "NO"}'; }
row() { printf '  %-28s %14s %14s %8s %7s %4s\n' "$@"; }
fmt_time() { printf '%.3fs' "$1"; }
fmt_mem() { awk -v kb="$1" 'BEGIN {printf "%.1fMiB", kb / 1024}'; }

row "measure" "binpatch" "other" "ratio" "goal" "met"
for pair in "${pairs[@]}"; do
  IFS='|' read -r name old new <<<"$pair"
  echo "$name: old $(stat -c %s "$old") B, new $(stat -c %s "$new") B"

  measure /dev/null bsdiff "$old" "$new" "$work/patch.bsdiff"
  bs_time=$best_time bs_mem=$peak_kb bs_size=$(stat -c %s "$work/patch.bsdiff")
  measure /dev/null "$binpatch" diff --method 1 "$old" "$new" "$work/patch.bp"
  bp_time=$best_time bp_mem=$peak_kb bp_size=$(stat -c %s "$work/patch.bp")
  xz_new=$(xz -9 -c "$new" | wc -c)

  measure /dev/null bspatch "$old" "$work/new.bspatch" "$work/patch.bsdiff"
  bsa_time=$best_time bsa_mem=$peak_kb
  measure /dev/null "$binpatch" apply-diff "$old" "$work/patch.bp" "$work/new.bp"
  bpa_time=$best_time bpa_mem=$peak_kb
  cmp -s "$work/new.bp" "$new" || { echo "binpatch apply-diff gave a different file for $name" >&2; exit 1; }
  cmp -s "$work/new.bspatch" "$new" || { echo "bspatch gave a different file for $name" >&2; exit 1; }

  "$binpatch" pack "$new" "$work/new._lzma2_"
  # xz warns that presets are discouraged in raw mode; preset 9 is exactly what is compared.
  xz -9 --format=raw -c "$new" >"$work/new.raw" 2>/dev/null
  c_size=$(stat -c %s "$work/new._lzma2_") x_size=$(stat -c %s "$work/new.raw")
  measure /dev/null "$binpatch" unpack "$work/new._lzma2_" "$work/new.unpacked"
  u_time=$best_time u_mem=$peak_kb
  cmp -s "$work/new.unpacked" "$new" || { echo "binpatch unpack gave a different file for $name" >&2; exit 1; }
  measure "$work/new.xz-d" xz -q -d --format=raw --lzma2=preset=9 -c "$work/new.raw"
  xd_time=$best_time xd_mem=$peak_kb

  r=$(ratio "$bp_size" "$bs_size"); row "diff size vs bsdiff" "$bp_size" "$bs_size" "$r" "<=1.0" "$(met "$r" 1 le)"
  r=$(ratio "$bp_size" "$xz_new"); row "diff size vs xz -9 of new" "$bp_size" "$xz_new" "$r" "-" "-"
  r=$(ratio "$bp_time" "$bs_time"); row "diff time vs bsdiff" "$(fmt_time "$bp_time")" "$(fmt_time "$bs_time")" "$r" "<=0.5" "$(met "$r" 0.5 le)"
  r=$(ratio "$bp_mem" "$bs_mem"); row "diff memory vs bsdiff" "$(fmt_mem "$bp_mem")" "$(fmt_mem "$bs_mem")" "$r" "<=0.5" "$(met "$r" 0.5 le)"
  r=$(ratio "$bpa_time" "$bsa_time"); row "apply time vs bspatch" "$(fmt_time "$bpa_time")" "$(fmt_time "$bsa_time")" "$r" "<=1.0" "$(met "$r" 1 le)"
  r=$(ratio "$bpa_mem" "$bsa_mem"); row "apply memory vs bspatch" "$(fmt_mem "$bpa_mem")" "$(fmt_mem "$bsa_mem")" "$r" "<=1.0" "$(met "$r" 1 le)"
  r=$(ratio "$c_size" "$x_size"); row "container size vs xz raw" "$c_size" "$x_size" "$r" "<=1.01" "$(met "$r" 1.01 le)"
  r=$(ratio "$xd_time" "$u_time"); row "unpack speed vs xz -d" "$(fmt_time "$u_time")" "$(fmt_time "$xd_time")" "$r" ">=0.9" "$(met "$r" 0.9 ge)"
  r=$(ratio "$u_mem" "$xd_mem"); row "unpack memory vs xz -d" "$(fmt_mem "$u_mem")" "$(fmt_mem "$xd_mem")" "$r" "-" "-"
done
