#!/usr/bin/env bash
# Runs every test from a fresh Debian 12 machine: installs what is needed, builds with
# sanitizers, starts the local Firebird server and runs ctest. The tests log in as SYSDBA with
# FB_PASSWORD, which the scripts find as scripts/common.sh says.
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
