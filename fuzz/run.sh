#!/usr/bin/env bash
# Long fuzz runs: builds the libFuzzer targets with clang (build-fuzz/) and runs each named target
# (all by default) for the given minutes with its seeds, two at a time on the machine's cores.
# The growing corpus stays in fuzz/corpus/TARGET, so a later run goes on from it; a finding
# lands in fuzz/findings/TARGET/ and makes the script exit 1. An input that makes a target hold
# more than the RSS limit is a finding too: no input of a few kilobytes should need more.
#   fuzz/run.sh [--minutes N] [--jobs J] [--rss-limit-mb M] [TARGET...]
#   (default: 30 minutes, 2 jobs, 512 MB)
# Targets: applydiff container disassembler encodedprogram ensemblepatch ensembleold plan
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

minutes=30
jobs=2
rss=512
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --rss-limit-mb) rss=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
# libFuzzer reads a total time of 0 as "no limit".
[[ $minutes =~ ^[1-9][0-9]*$ ]] || { echo "--minutes needs a whole number above 0" >&2; exit 2; }
all=(applydiff container disassembler encodedprogram ensemblepatch ensembleold plan)
[ "${#targets[@]}" -gt 0 ] || targets=("${all[@]}")

scripts/install-deps.sh
if ! command -v clang++-14 >/dev/null || [ ! -e /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev
fi

executable() {
  case $1 in
    plan) echo updater_plan_fuzzer ;;
    *) echo "binpatch_$1_fuzzer" ;;
  esac
}

# Seed directories per target; libFuzzer only reads them, the corpus directory is its own. Seeds
# that are test data already are linked from build-fuzz/seeds, not kept twice in the tree.
seeds() {
  local own=$root/fuzz/seeds/$1 linked=$root/build-fuzz/seeds/$1
  case $1 in
    applydiff|encodedprogram|ensemblepatch|plan) echo "$own" ;;
    container) echo "$own $linked $root/tests/data/binpatch/fuzz" ;;
    disassembler|ensembleold) echo "$linked" ;;
    *) echo "unknown target: $1" >&2; return 1 ;;
  esac
}

mkdir -p build-fuzz/seeds/container build-fuzz/seeds/disassembler build-fuzz/seeds/ensembleold
for f in greeting.txt._lzma2_ greeting.txt.xz._lzma2_; do
  ln -sf "$root/tests/data/binpatch/$f" "build-fuzz/seeds/container/$f"
done
for f in elf32-arm elf32-arm-thumb elf32-x86 elf64-x64 pe32.exe pe64.exe; do
  ln -sf "$root/tests/data/binpatch/executables/$f" "build-fuzz/seeds/disassembler/$f"
done
ln -sf "$root/tests/data/binpatch/xmlwf-i386_2.5.0-1+deb12u2" build-fuzz/seeds/ensembleold/xmlwf-i386

names=()
for t in "${targets[@]}"; do
  seeds "$t" >/dev/null
  names+=("$(executable "$t")")
done
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DQC3_FUZZ=ON -DQC3_BUILD_TESTS=OFF -DQC3_DEVELOPMENT_KEYS=ON >/dev/null
cmake --build build-fuzz --target "${names[@]}"

# ASan keeps 256 MB of freed memory by default to catch uses after free, and it stays resident:
# over a grown corpus of large executables that quarantine alone passed the 512 MB limit at the
# corpus's first pass (one such input needs 47 MB). A smaller quarantine keeps the limit a
# measure of what an input makes the target hold.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=32}

run() {
  local t=$1 exe
  exe=$(executable "$t")
  mkdir -p "fuzz/corpus/$t" "fuzz/findings/$t"
  # Run in the background, the fuzzer replaces its subshell, so its pid is the one to stop.
  # shellcheck disable=SC2046
  exec "build-fuzz/fuzz/$exe" -max_total_time=$((minutes * 60)) -rss_limit_mb="$rss" -timeout=60 \
    -artifact_prefix="fuzz/findings/$t/" -print_final_stats=1 \
    "fuzz/corpus/$t" $(seeds "$t") > "fuzz/findings/$t.log" 2>&1
}

echo "fuzzing ${targets[*]} for $minutes minutes each, $jobs at a time (logs in fuzz/findings/)"
failed=()
pending=("${targets[@]}")
declare -A running=()
# A stopped script stops its fuzzers.
trap '[ "${#running[@]}" -eq 0 ] || kill "${!running[@]}" 2>/dev/null' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
while [ "${#pending[@]}" -gt 0 ] || [ "${#running[@]}" -gt 0 ]; do
  while [ "${#pending[@]}" -gt 0 ] && [ "${#running[@]}" -lt "$jobs" ]; do
    run "${pending[0]}" &
    running[$!]=${pending[0]}
    pending=("${pending[@]:1}")
  done
  wait -n -p done_pid && status=0 || status=$?
  t=${running[$done_pid]}
  unset "running[$done_pid]"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "fuzz/findings/$t.log" | awk '{print $2}' || true)
  peak=$(grep -o 'stat::peak_rss_mb: *[0-9]*' "fuzz/findings/$t.log" | awk '{print $2}' || true)
  if [ "$status" -eq 0 ]; then
    echo "$t: clean, ${runs:-?} runs, peak ${peak:-?} MB"
  else
    echo "$t: FAILED (exit $status), see fuzz/findings/$t.log and fuzz/findings/$t/"
    failed+=("$t")
  fi
done
[ "${#failed[@]}" -eq 0 ] || { echo "findings in: ${failed[*]}"; exit 1; }
echo "all clean"
