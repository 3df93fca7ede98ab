#!/usr/bin/env bash
# Builds the ThreadSanitizer tree and runs the threaded suites in it: ground's shared sync, the
# framework's tasks and workers, the database module, the wallet's players, and the wallet over
# the database and over HTTP. A data race or a lock-order cycle in our code fails the test that
# met it (the sanitizer's exit code 66); the uninstrumented libraries' reports are suppressed in
# cmake/tsan-suppressions.txt.
# Extra arguments go to ctest. Expects the packages installed (scripts/install-deps.sh).
#
# Environment (optional): EKVAR_TSAN_BUILD_DIR (default build-tsan), EKVAR_JOBS, and the
# SYSDBA password as scripts/common.sh finds it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${EKVAR_TSAN_BUILD_DIR:-$here/build-tsan}"
. "$here/scripts/common.sh"
load_sysdba_password

suites=(ground_tests framework_tests gamedb_tests wallet_players_tests wallet_db_tests wallet_http_tests)
# The programs those suites start as subprocesses.
helpers=(gamedb_signal_child wallet_kill_child)
bash "$here/scripts/build.sh" "$build_dir" tsan "${suites[@]}" "${helpers[@]}"
pattern="^($(IFS='|'; echo "${suites[*]}"))\\."
# Left to the other build: in this one, now and then (one run in three to eight), SIGTERM
# never reaches the child's own handler past the one the Firebird client library puts in
# front of it, so the child of this test waits out its deadline. Never seen without the
# sanitizer, where the test runs in every build.
excluded='^gamedb_tests\.FirebirdSignal\.SigtermLeavesTheConnectionToTheProgram$'
# Built into these suites' programs, never run under this sanitizer: the jackpot's resources, and
# the clear of millions of rows, minutes without it.
excluded+='|^wallet_http_tests\.JackpotHttpTest\.|^wallet_db_tests\.ClearSlowCommit\.'
run_tests "$build_dir" -R "$pattern" -E "$excluded" "$@"
