#!/usr/bin/env bash
# Compares the updater's download stage with curl, and its SHA-512 check with sha512sum, side by
# side on the same inputs, and prints a table of ratios with the goals:
#   loopback throughput of a file-list download     >= 0.8 x curl's (same files, same parallelism,
#                                                       same nginx)
#   SHA-512 check throughput                        >= 0.8 x sha512sum's
# The inputs are FILES files of random bytes, TOTAL_MB MiB in all, made once in bench/cache
# (never committed); nginx serves them from there on 127.0.0.1. Wall times are the best of REPEAT
# runs, peak memory the largest maximum resident set size that /usr/bin/time -v reports.
#
# Usage: bench/downloads_vs_tools.sh [BUILD_DIR]   (default: build; builds the download_bench target)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
files=${FILES:-40}
total_mb=${TOTAL_MB:-300}
streams=${STREAMS:-6}
repeat=${REPEAT:-3}
cache=$root/bench/cache/downloads-$files-$total_mb
work=$(mktemp -d)
. scripts/nginx.sh
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

for tool in curl /usr/sbin/nginx sha512sum /usr/bin/time python3 cmake; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
cmake --build "$build" --target download_bench >/dev/null
driver=$root/$build/bench/download_bench

# Files of different sizes, section "files", in the folder of version 7; list lines: section name size sha512.
tree=$cache/tree
list=$cache/list
if [ ! -s "$list" ]; then
  mkdir -p "$tree/7/files"
  weights=0
  for ((i = 0; i < files; i++)); do weights=$((weights + 1 + (i * 7) % 13)); done
  : >"$list.tmp"
  for ((i = 0; i < files; i++)); do
    name=$(printf 'f%02d.bin' "$i")
    size=$((total_mb * 1048576 * (1 + (i * 7) % 13) / weights))
    head -c "$size" /dev/urandom >"$tree/7/files/$name"
    echo "files $name $size $(sha512sum "$tree/7/files/$name" | cut -d' ' -f1)" >>"$list.tmp"
  done
  mv "$list.tmp" "$list"
fi
bytes=$(awk '{s += $3} END {print s}' "$list")

start_nginx "$tree" "$work/nginx" off
base=http://127.0.0.1:$nginx_port/

# Runs a command REPEAT times; prints the best wall time and the largest peak memory (KiB).
measure() {
  local best="" peak=0 t m
  for ((r = 0; r < repeat; r++)); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
    read -r t m <"$work/time"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$t; fi
    [ "$m" -gt "$peak" ] && peak=$m
  done
  echo "$best $peak"
}

check_download() {
  (cd "$work/out" && awk '{print $4 "  " $2}' "$list" | sha512sum --quiet -c -) ||
    { echo "$1 fetched wrong content" >&2; exit 1; }
}

awk -v base="$base" -v out="$work/out" '{print "url = \"" base "7/" $1 "/" $2 "\"\noutput = \"" out "/" $2 "\""}' \
  "$list" >"$work/curl.cfg"
read -r curl_time curl_mem < <(measure curl -s --no-progress-meter --fail --parallel --parallel-max "$streams" --config "$work/curl.cfg")
check_download curl
read -r fetch_time fetch_mem < <(measure "$driver" fetch "$base" 7 "$work/out" "$list" "$streams")
check_download "download_bench fetch"
read -r stage_time stage_mem < <(measure "$driver" stage "$base" 7 "$work/out" "$list" "$streams")
check_download "download_bench stage"
# curl followed by the check a user would make, as the stage does both.
cat >"$work/curl_checked.sh" <<SCRIPT
curl -s --no-progress-meter --fail --parallel --parallel-max $streams --config $work/curl.cfg
cd $work/out && awk '{print \$4 "  " \$2}' $list | sha512sum --quiet -c -
SCRIPT
read -r checked_time checked_mem < <(measure sh -e "$work/curl_checked.sh")

read -r sum_time sum_mem < <(measure sha512sum "$tree"/7/files/*.bin)
read -r check_time check_mem < <(measure "$driver" sha512 "$tree/7/files" "$list")

rate() { awk -v b="$bytes" -v t="$1" 'BEGIN {printf "%.0f", b / 1048576 / t}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b / a}'; }
mem_ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

echo "$files files, $((bytes / 1048576)) MiB, $streams at a time; best of $repeat"
echo
echo "| measure | ours | other | ours / other | goal |"
echo "|---|---|---|---|---|"
echo "| downloads alone, MiB/s (curl --parallel) | $(rate "$fetch_time") | $(rate "$curl_time") | $(ratio "$fetch_time" "$curl_time") | >= 0.8 |"
echo "| downloads alone, peak memory MiB | $((fetch_mem / 1024)) | $((curl_mem / 1024)) | $(mem_ratio "$fetch_mem" "$curl_mem") | |"
echo "| download stage with SHA-512 checks, MiB/s (curl, then sha512sum -c) | $(rate "$stage_time") | $(rate "$checked_time") | $(ratio "$stage_time" "$checked_time") | >= 0.8 |"
echo "| download stage, MiB/s (curl --parallel without checks) | $(rate "$stage_time") | $(rate "$curl_time") | $(ratio "$stage_time" "$curl_time") | |"
echo "| SHA-512 throughput, MiB/s (sha512sum) | $(rate "$check_time") | $(rate "$sum_time") | $(ratio "$check_time" "$sum_time") | >= 0.8 |"
echo "| SHA-512 peak memory, MiB | $((check_mem / 1024)) | $((sum_mem / 1024)) | $(mem_ratio "$check_mem" "$sum_mem") | |"
