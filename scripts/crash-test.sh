#!/usr/bin/env bash
# The wallet's crash test for as long as asked: the ekvarnano program on a fresh game
# database, concurrent clients playing, paying in and out, rolling back, voiding, passing
# their balance through transfer tokens and clearing the meters (RAM clear, also while the
# link is in trouble, each checked by the meters it moved), the
# program killed with SIGKILL at random moments and started again, its books checked after
# each restart. The program logs in as the programs' user, with the rights our scripts give
# it, and reaches Firebird through a relay the test controls; in some cycles the link is cut
# at a random moment while the transfers run (reset; silent or answerless first, then reset;
# silent, then back with what it was sent held and delivered seconds later, as TCP
# retransmits; or flapping: silent, back for a fraction of a second, silent again, then back
# holding) and comes back after a moment; or it freezes: the connections stay silent for good
# both ways while new ones pass, as after a firewall that lost their state. The clients act as real ones: after a 500 that names
# its transaction in doubt they read "transaction/N" until it answers 200 (done) or 404 (sent
# again as a new request), a 409 (left for the operator) being a violation, and check that what
# they read is what the books hold; a 503 "Transaction N is being settled" (or "Deletion of
# player NAME is being settled") is asked again after its Retry-After; a Rollback, a VoidGame
# and a deposit answered a 500 that names nothing are asked again at once; half the leaves
# pay into the player at once after its deletion. The first of every three cycles with a cut
# ends without a kill: the test waits until the program has settled its unanswered commits by
# itself and checks the books on the running program. Besides them, clients of little patience
# bet with an Expires a moment ahead, give up when unanswered by then and send the same bet
# again; none of their bets may be booked after the Expires of the try that made it. Usage:
#   scripts/crash-test.sh [--cycles N] [--clients N] [--run-ms MIN MAX] [--leave-per-mille N]
#                         [--token-per-mille N] [--ram-clear-per-mille N] [--cut-per-cent N]
#                         [--expiring-clients N]
#                         [--first-cut reset|silent|answers-lost|held|flapping|frozen]...
#                         [--without-ending-attachments] [--seed N] [--keep-dir PATH]
# (defaults: 100 cycles, 50 clients, 3 to 8 s of load before each kill, 3 leaves, 2 transfer
# tokens and 0.3 RAM clears in 100 steps, 2 clients of little patience, a link cut in 30 cycles
# of 100, its kind drawn; the
# programs' user with the right to end its own attachments that our scripts give it, unless
# --without-ending-attachments, as on a database made before they gave it; the program's logs
# of a cycle with violations are kept in PATH, by default a folder named after the seed in the
# temporary folder). Builds an optimized tree in build-crash (or EKVAR_CRASH_BUILD_DIR) and
# starts the local Firebird server unless it runs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${EKVAR_CRASH_BUILD_DIR:-$here/build-crash}"
. "$here/scripts/common.sh"
load_sysdba_password
export EKVAR_FB_HOST="${EKVAR_FB_HOST:-127.0.0.1}"

cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DEKVAR_SANITIZE=OFF >/dev/null
cmake --build "$build_dir" -j "${EKVAR_JOBS:-$(nproc)}" --target wallet_crash_test ekvarnano
bash "$here/scripts/start-firebird.sh"
# The start may have replaced the well-known password.
load_sysdba_password
exec "$build_dir/wallet/server/wallet_crash_test" --program "$build_dir/wallet/ekvarnano" "$@"
