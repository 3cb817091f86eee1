#!/usr/bin/env bash
# The long form of the reliability campaigns: scripts/campaigns.sh [KILL_POINTS] (default 40).
# Runs the real updater through SIGKILLs at KILL_POINTS moments of step two (and a fifth of that in
# step one), concurrent starts and the installation faults, against a published tree on nginx.
# Expects a build in build/ (scripts/test.sh or scripts/build.sh build -DQC3_DEVELOPMENT_KEYS=ON makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
points=${1:-40}
if [[ ! -x build/tests/e2e/e2e_tests ]]; then
  scripts/install-deps.sh
  scripts/build.sh build -DQC3_DEVELOPMENT_KEYS=ON
fi
export QT_QPA_PLATFORM=offscreen
QC3_KILL_POINTS=$points exec build/tests/e2e/e2e_tests --gtest_filter='Reliability.*'
