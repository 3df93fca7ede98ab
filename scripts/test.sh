#!/usr/bin/env bash
# Runs every test from a fresh Debian 12 machine: installs what is needed, builds with
# sanitizers, starts the local Firebird server and runs ctest; then, on a machine with the
# cores for it, the threaded suites again under ThreadSanitizer (scripts/tsan.sh). The tests
# log in as SYSDBA with FB_PASSWORD, which the scripts find as scripts/common.sh says.
#
# Environment (optional): EKVAR_TSAN=1 runs the ThreadSanitizer suites whatever the machine,
# EKVAR_TSAN=0 never; by default they run where there are at least four cores. On two cores
# the first part alone took 65 minutes from a fresh clone (on a busy machine), and the
# sanitizer's own build and run would add half an hour more.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${EKVAR_TEST_BUILD_DIR:-$here/build-test}"
. "$here/scripts/common.sh"

if [ "${EKVAR_SKIP_INSTALL:-0}" != "1" ]; then
  bash "$here/scripts/install-deps.sh"
fi
bash "$here/scripts/check-format.sh"
# After the install, which keeps the password of a server it installs.
load_sysdba_password
bash "$here/scripts/build.sh" "$build_dir" test
run_tests "$build_dir" "$@"

tsan="${EKVAR_TSAN:-auto}"
if [ "$tsan" = auto ]; then
  if [ "$(nproc)" -ge 4 ]; then tsan=1; else tsan=0; fi
fi
if [ "$tsan" = 1 ]; then
  bash "$here/scripts/tsan.sh"
else
  echo "The ThreadSanitizer suites were not run ($(nproc) cores; EKVAR_TSAN=1 runs them)."
fi
