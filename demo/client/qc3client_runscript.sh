#!/bin/sh
# The client's start script, started by the updater after step two: records that the client ran.
cd "$(dirname "$0")"
LD_LIBRARY_PATH="$PWD/lib" ./qc3client_linux_x86 > "${QC3_DEMO_STARTED:-$PWD/client-started.txt}" 2>&1
