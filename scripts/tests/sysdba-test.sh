#!/usr/bin/env bash
# The well-known SYSDBA password is retired: on a Firebird server whose SYSDBA logs in with
# "masterkey", scripts/start-firebird.sh sets a generated password, keeps it where the other
# scripts find it and says so; FB_PASSWORD still decides; and the wallet's set-up
# (scripts/create-databases.sh) and the wallet itself then work on the generated password.
#
# The server is the test's own: its own configuration, security database, lock folder and
# port, in a temporary folder. Its security database is made as the account "nobody", which
# cannot open the machine's: should the test's configuration ever not be read, that step
# fails instead of changing the machine's server, whose password every other test uses. The
# server itself runs as firebird (as scripts/create-databases.sh expects), on a port that only
# the test's configuration names: read without it, it would take 3050 and, with the machine's
# server there, not start at all. Argument: the build folder (the wallet and
# ekvar-db-credentials are taken from it).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="$(cd "${1:-$here/build-test}" && pwd)"
. "$here/scripts/common.sh"

work="$(mktemp -d)"
chmod 0755 "$work"
server_pid=""
wallet_pid=""
# Ends a process the test started: SIGTERM, and SIGKILL if it has not ended after a while (a
# throwaway server or wallet has nothing to lose).
stop() {
  local pid="$1"
  $SUDO kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    $SUDO kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  $SUDO kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  if [ -n "$wallet_pid" ]; then stop "$wallet_pid"; fi
  if [ -n "$server_pid" ]; then stop "$server_pid"; fi
  $SUDO rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # check <what> <expected> <actual>
  if [ "$2" != "$3" ]; then fail "$1: expected '$2', got '$3'"; fi
}
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 20000))
    if port_free "$port"; then echo "$port"; return 0; fi
  done
  return 1
}
login() {  # login <password>: SYSDBA logs in on the test's server
  ISC_USER=SYSDBA ISC_PASSWORD="$1" fbsvcmgr "localhost/$port:service_mgr" info_server_version >/dev/null 2>&1
}
# The program files of the Firebird package (plugins, messages), beside its configuration.
fb_lib="$(dirname "$(dirname "$(readlink -f "$(ls /usr/lib/*/firebird/3.0/plugins/libEngine12.so | head -n 1)")")")"

# ---- The test's own server -----------------------------------------------------------------
port="$(free_port)"
root="$work/fbroot"
mkdir "$root"
for entry in firebird.msg intl lib plugins UDF plugins.conf fbtrace.conf; do ln -s "$fb_lib/$entry" "$root/$entry"; done
cat >"$root/firebird.conf" <<EOF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $root/sec/security3.fdb
UdfAccess = None
EOF
cat >"$root/databases.conf" <<EOF
security.db = $root/sec/security3.fdb
{
	RemoteAccess = false
}
EOF
$SUDO install -d -o nobody -g nogroup "$root/sec" "$root/lock" "$root/tmp"
as_nobody() {
  $SUDO setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" FIREBIRD_TMP="$root/tmp" "$@"
}
# As the package makes a security database, with the password that the package was commonly
# pre-seeded with.
echo "create database '$root/sec/security3.fdb';" | as_nobody isql-fb -q
as_nobody isql-fb -q -user SYSDBA -i /usr/share/firebird/3.0/security.sql "$root/sec/security3.fdb"
echo "create or alter user SYSDBA password 'masterkey'; commit;" |
  as_nobody isql-fb -q -user SYSDBA "$root/sec/security3.fdb"
$SUDO chown -R firebird:firebird "$root/sec" "$root/lock" "$root/tmp"

$SUDO env TZ=UTC FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" FIREBIRD_TMP="$root/tmp" \
  setpriv --reuid=firebird --regid=firebird --init-groups /usr/sbin/firebird -e "$root" -el "$root/lock" \
  >"$work/firebird.log" 2>&1 &
server_pid=$!
# A busy machine may take a while to start it, and to answer once it listens: a generous
# deadline for the login, not a usual start's time.
for _ in $(seq 1 900); do
  if ! port_free "$port" && login masterkey; then break; fi
  sleep 0.1
done
if port_free "$port" || ! login masterkey; then
  echo "the test's server did not start on $port with its own security database:" >&2
  cat "$work/firebird.log" >&2
  exit 1
fi

# ---- The scripts against it ----------------------------------------------------------------
secret="$work/secrets/sysdba.secret"
# scripts <given FB_PASSWORD, empty for none> <script> [args]: as the scripts run on a machine
# whose server is the test's (the environment of the test run names the machine's password).
scripts() {
  local given="$1" script="$2"
  shift 2
  env -u FB_PASSWORD -u EKVAR_SYSDBA_PASSWORD_FOUND ${given:+FB_PASSWORD="$given"} \
    EKVAR_FB_PORT="$port" EKVAR_SYSDBA_SECRET_FILE="$secret" FB_LOG="$work/start.log" \
    bash "$here/scripts/$script" "$@"
}

said="$(scripts "" start-firebird.sh)"
generated="$($SUDO cat "$secret" 2>/dev/null || true)"
[[ "$generated" =~ ^[0-9a-f]{32}$ ]] || fail "kept password '$generated' is not 32 hex digits"
check "secret's mode" "600" "$($SUDO stat -c %a "$secret")"
[[ "$said" == *"well-known password"*"$secret"* ]] || fail "the start did not say what it did: $said"
login masterkey && fail "SYSDBA still logs in with the well-known password"
login "$generated" || fail "SYSDBA does not log in with the kept password"

# Again: nothing more to do.
said="$(scripts "" start-firebird.sh)"
check "kept password after a second start" "$generated" "$($SUDO cat "$secret")"
[[ "$said" != *"well-known"* ]] || fail "a second start replaced the password again: $said"

# FB_PASSWORD decides: given the well-known one, it stays.
printf 'modify SYSDBA -pw masterkey\nquit\n' |
  ISC_USER=SYSDBA ISC_PASSWORD="$generated" gsec -database "localhost/$port:security.db" >/dev/null 2>&1 || true
login masterkey || fail "the test could not give SYSDBA the well-known password back"
scripts masterkey start-firebird.sh >/dev/null
login masterkey || fail "a given FB_PASSWORD was replaced"
check "kept password while FB_PASSWORD is given" "$generated" "$($SUDO cat "$secret")"

# Without it, the kept password that SYSDBA no longer has gives way to a new one.
scripts "" start-firebird.sh >/dev/null
renewed="$($SUDO cat "$secret")"
[[ "$renewed" =~ ^[0-9a-f]{32}$ && "$renewed" != "$generated" ]] || fail "no new password kept: '$renewed'"
login "$renewed" || fail "SYSDBA does not log in with the new kept password"
login masterkey && fail "SYSDBA logs in with the well-known password again"

# ---- The wallet's set-up and the wallet on the generated password -------------------------
tool="$build_dir/tools/ekvar-db-credentials"
wallet="$build_dir/wallet/ekvarnano"
[ -x "$tool" ] && [ -x "$wallet" ] || { echo "build $tool and $wallet first" >&2; exit 1; }
if ! EKVAR_DB_DIR="$work/db" EKVAR_FB_DATABASES_CONF="$root/databases.conf" \
  EKVAR_DB_SECRET_FILE="$work/secrets/db-user.secret" EKVAR_DB_CREDENTIALS_FILE="$work/ekvarnano-db.json" \
  EKVAR_DB_CREDENTIALS_TOOL="$tool" scripts "" create-databases.sh >"$work/create.log" 2>&1; then
  cat "$work/create.log" >&2
  fail "create-databases.sh failed on the generated password"
fi
creds="$($SUDO cat "$work/ekvarnano-db.json" 2>/dev/null || true)"
db_username="$(printf '%s\n' "$creds" | sed -n 's/^ *"username": *"\([0-9A-Fa-f]*\)".*/\1/p')"
db_password="$(printf '%s\n' "$creds" | sed -n 's/^ *"password": *"\([0-9A-Fa-f]*\)".*/\1/p')"
wallet_port="$(free_port)"
text="$(cat "$here/wallet/server/ekvarnano.sample.conf")"
text="${text//@DB_NAME@/DORERUDA_DATA.GDB}"
text="${text//@DB_USERNAME@/"$db_username"}"
text="${text//@DB_PASSWORD@/"$db_password"}"
text="${text//@SIGNATURE_SALT@/"$(new_secret)"}"
text="${text//@STORAGE_DIR@/"$work/storage"}"
text="${text//\"127.0.0.1\/3050\"/\"127.0.0.1/$port\"}"
text="${text//\"port-wss\": 10036/\"port-wss\": $wallet_port}"
(umask 077 && printf '%s\n' "$text" >"$work/ekvarnano.conf")
mkdir -p "$work/logs"
# Only its start counts here: no leak check at its exit.
env -u FB_PASSWORD -u ISC_PASSWORD LSAN_OPTIONS=detect_leaks=0 OLD_GAMES_DIR="$work/logs" \
  "$wallet" "$work/ekvarnano.conf" >"$work/wallet.out" 2>&1 &
wallet_pid=$!
started=0
for _ in $(seq 1 600); do
  if grep -q "Server started on port $wallet_port\." "$work/wallet.out"; then started=1; break; fi
  kill -0 "$wallet_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$started" != 1 ]; then
  tail -n 30 "$work/wallet.out" >&2
  fail "the wallet did not start on the databases set up with the generated password"
fi

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "sysdba: all checks passed"
