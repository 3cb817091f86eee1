#!/usr/bin/env bash
# A file over a server that cuts every connection: the updater's download against curl resuming by
# hand (`curl -C -` in a loop), side by side on the same file and the same fault server. Prints the
# bytes the server sent for each, as a ratio to the file's size, with the goal:
#   bytes sent for a 64 MiB file cut every 8 MiB    <= 1.1 x its size
# The server is tools/testserver's /cut/<n>/ route (an ETag, "Range: bytes=a-" honoured with a
# matching If-Range, every answer ended after n bytes); its cut.log holds each answer's range. The
# file (random bytes) is made once in bench/cache, never committed.
#
# Usage: bench/cut_resume.sh [BUILD_DIR]   (default: build; builds the download_bench target)
#        SIZE_MB=64 CUT_MB=8 to change the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
size_mb=${SIZE_MB:-64}
cut=$(( ${CUT_MB:-8} * 1048576 ))
cache=$root/bench/cache/cut-resume-$size_mb
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for tool in curl python3 cmake sha512sum; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
cmake --build "$build" --target download_bench >/dev/null
driver=$root/$build/bench/download_bench

tree=$cache/tree
list=$cache/list
if [ ! -s "$list" ]; then
  mkdir -p "$tree/7/files"
  head -c $((size_mb * 1048576)) /dev/urandom >"$tree/7/files/big.bin"
  echo "files big.bin $((size_mb * 1048576)) $(sha512sum "$tree/7/files/big.bin" | cut -d' ' -f1)" >"$list.tmp"
  mv "$list.tmp" "$list"
fi
bytes=$(awk '{print $3}' "$list")

# The server ends when its standard input closes; it is also killed on exit.
mkfifo "$work/server.in"
python3 tools/testserver/testserver.py --root "$tree" <"$work/server.in" >"$work/server.out" 2>/dev/null &
server_pid=$!
exec {server_in}>"$work/server.in"
for ((i = 0; i < 100; i++)); do
  grep -q '^PORT ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^PORT / {print $2}' "$work/server.out")
[ -n "$port" ] || { echo "the fault server did not start" >&2; exit 1; }
base=http://127.0.0.1:$port/cut/$cut/
url=${base}7/files/big.bin

sent() { awk -F- '{s += $2 - $1} END {print s + 0}' "$tree/cut.log"; }
answers() { wc -l <"$tree/cut.log"; }
check() { [ "$(sha512sum "$1" | cut -d' ' -f1)" = "$(awk '{print $4}' "$list")" ]; }

# The updater's download (the stage's downloads without their checks).
rm -f "$tree/cut.log"
mkdir -p "$work/out"
ours_time=$("$driver" fetch "$base" 7 "$work/out" "$list" 1)
check "$work/out/big.bin" || { echo "the updater's download is not the file" >&2; exit 1; }
ours_sent=$(sent)
ours_answers=$(answers)

# curl by hand: the first answer's ETag in If-Range, so that the server sends the rest.
rm -f "$tree/cut.log" "$work/curl.out"
etag=
start=$(date +%s.%N)
for ((i = 0; i < 100; i++)); do
  if [ -s "$work/curl.out" ]; then
    curl -s -C - -H "If-Range: $etag" -o "$work/curl.out" "$url" || true
  else
    curl -s -D "$work/headers" -o "$work/curl.out" "$url" || true
    etag=$(tr -d '\r' <"$work/headers" | awk 'tolower($1) == "etag:" {print $2}')
  fi
  [ "$(stat -c %s "$work/curl.out")" -ge "$bytes" ] && break
done
curl_time=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.3f", e - s}')
curl_ok=yes
check "$work/curl.out" || curl_ok=no
curl_sent=$(sent)
curl_answers=$(answers)

# curl -C - alone sends no If-Range; this server then answers with the whole file, which curl refuses.
rm -f "$work/plain.out"
head -c "$cut" "$tree/7/files/big.bin" >"$work/plain.out"
plain_status=0
curl -s -C - -o "$work/plain.out" "$url" || plain_status=$?

ratio() { awk -v a="$1" -v b="$bytes" 'BEGIN {printf "%.3f", a / b}'; }
echo "$((bytes / 1048576)) MiB file, every connection cut after $((cut / 1048576)) MiB"
echo
echo "| client | answers | bytes sent | sent / size | seconds | goal |"
echo "|---|---|---|---|---|---|"
echo "| updater download | $ours_answers | $ours_sent | $(ratio "$ours_sent") | $ours_time | <= 1.1 |"
echo "| curl -C - with If-Range, in a loop (arrived: $curl_ok) | $curl_answers | $curl_sent | $(ratio "$curl_sent") | $curl_time | |"
echo
echo "curl -C - without If-Range: exit status $plain_status (33: the server sent the whole file, curl cannot resume)"
awk -v a="$ours_sent" -v b="$bytes" 'BEGIN {exit !(a <= 1.1 * b)}' || { echo "GOAL MISSED" >&2; exit 1; }
