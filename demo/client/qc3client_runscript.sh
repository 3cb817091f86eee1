#!/bin/sh
# The client's start script, started by the updater after step two: records that the client ran.
# The record is written aside and renamed, so whoever waits for it never reads half of it.
cd "$(dirname "$0")"
out=${QC3_DEMO_STARTED:-$PWD/client-started.txt}
LD_LIBRARY_PATH="$PWD/lib" ./qc3client_linux_x86 > "$out.part" 2>&1
mv "$out.part" "$out"
