#!/usr/bin/env bash
# Installs what the project needs, then builds and runs every test twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Fails when any test fails. Each build also
# makes update_signed, `update` as -DQC3_REQUIRE_SIGNED_VERSIONS=ON builds it, and tests it beside
# `update`, so that the signed build needs no build directory of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/fetch-test-corpus.sh

# intercept_tls_get_addr=0: GCC 12's runtime takes the bounds of a loaded module's thread-local block
# from the 16 bytes before it whenever the block starts 16 bytes past a page boundary (a layout of
# old glibc); under its own allocator those bytes are other data, and the leak check at exit then
# walks a wild range and crashes, as it did after a downgrade run of `update` with Qt's plugins.
# Without the interception those blocks are no roots of the leak check, which can only add reports.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}

status=0
run() {
  local name=$1 dir=$2
  shift 2
  echo "== $name build ($dir)"
  scripts/build.sh "$dir" "$@"
  echo "== $name tests"
  if ! ctest --test-dir "$dir" --output-on-failure -j 2; then
    echo "== $name tests FAILED"
    status=1
  fi
}

# The tests sign with the development keys of keys/: both builds trust them, deliberately.
run normal build -DQC3_DEVELOPMENT_KEYS=ON
run sanitizer build-asan -DQC3_SANITIZE=ON -DQC3_DEVELOPMENT_KEYS=ON
exit $status
