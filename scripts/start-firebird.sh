#!/usr/bin/env bash
# Starts a local Firebird 3 server in the background unless something already listens on
# 127.0.0.1:3050, waits until it answers, and makes sure SYSDBA has the password in
# FB_PASSWORD (when unset: the one kept, else "masterkey"; see scripts/common.sh). Unless
# FB_PASSWORD is given, a server on which SYSDBA logs in with "masterkey" gets a generated
# password instead, kept where the other scripts find it. There is no systemd here, so the
# server is started directly as the firebird user.
#
# Environment (optional): FB_LOG, the file that takes the server's output
# (default /var/log/ekvar/firebird.log); EKVAR_FB_PORT, the port of a server that runs already
# (default 3050).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/common.sh"
load_sysdba_password

FB_PORT="$fb_port"
FB_SECURITY_DB=/var/lib/firebird/3.0/system/security3.fdb
# In a folder only root writes: a fixed name in a folder everyone writes to (/tmp) would let a
# local account plant a link there that root then writes through.
FB_LOG="${FB_LOG:-/var/log/ekvar/firebird.log}"

listening() { (exec 3<>/dev/tcp/127.0.0.1/$FB_PORT) 2>/dev/null; }

wait_listening() {
  for _ in $(seq 1 100); do
    if listening; then return 0; fi
    sleep 0.1
  done
  echo "firebird did not start listening on 127.0.0.1:$FB_PORT (see $FB_LOG)" >&2
  return 1
}

sysdba_ok() { sysdba_login_ok "$FB_PASSWORD"; }

start_server() {
  $SUDO mkdir -p -m 0755 "$(dirname "$FB_LOG")"
  # TZ=UTC: Firebird 3 has no time zones, and the databases' GETEXACTTIMESTAMPUTC() reads the
  # server's local clock. The log is opened by root (the shell that sudo starts), not by the
  # calling user, who may not write to the log folder; sudo, which stays as the server's
  # parent, keeps none of this script's output open.
  $SUDO env TZ=UTC FB_LOG="$FB_LOG" sh -c \
    'exec setpriv --reuid=firebird --regid=firebird --init-groups /usr/sbin/firebird >>"$FB_LOG" 2>&1' \
    >/dev/null 2>&1 &
  wait_listening
}

# A busy server can miss a connect or a service request now and then. A server that runs is
# never started twice nor stopped here: a second start would find the port taken, and the
# password path below would stop the server every running test is using.
sysdba_ok_soon() {
  for _ in $(seq 1 20); do
    if sysdba_ok; then return 0; fi
    sleep 0.5
  done
  return 1
}

if pgrep -x firebird >/dev/null || listening; then
  wait_listening
  retire_well_known_password
  if sysdba_ok_soon; then exit 0; fi
  echo "a server already runs on $FB_PORT but refuses SYSDBA with FB_PASSWORD" >&2
  exit 1
fi

# The password is set with the server down, through the embedded engine, when the
# package's pre-seeded answer did not take (an earlier install with another password, or a
# package whose install could not start the server to set it).
start_server
if ! sysdba_ok_soon; then
  $SUDO pkill -TERM -x firebird || true
  for _ in $(seq 1 50); do listening || break; sleep 0.1; done
  echo "create or alter user SYSDBA password $(sql_quote "$FB_PASSWORD"); commit;" |
    $SUDO isql-fb -q -user SYSDBA "$FB_SECURITY_DB"
  $SUDO chown firebird:firebird "$FB_SECURITY_DB"
  start_server
  sysdba_ok || { echo "SYSDBA login still fails after setting the password" >&2; exit 1; }
fi
retire_well_known_password
echo "firebird is running on 127.0.0.1:$FB_PORT"
