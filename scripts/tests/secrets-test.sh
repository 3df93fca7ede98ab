#!/usr/bin/env bash
# The scripts' secrets: scripts/install-deps.sh gives a Firebird server it installs a SYSDBA
# password of its own and keeps it, root only, where the other scripts find it (FB_PASSWORD
# still wins); a server installed otherwise is left as it is. apt, dpkg, debconf and sudo are
# stand-ins that record what they were asked; the secrets live in a temporary folder.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
check() {  # check <what> <expected> <actual>
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected '$2', got '$3'" >&2
    failures=$((failures + 1))
  fi
}

mkdir "$work/bin"
cat >"$work/bin/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
if [ "$FAKE_SERVER_INSTALLED" = 1 ]; then printf 'install ok installed'; else exit 1; fi
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
STUB
cat >"$work/bin/debconf-set-selections" <<'STUB'
#!/bin/sh
cat >>"$FAKE_LOG"
STUB
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH"

secret="$work/secrets/sysdba.secret"
export EKVAR_SYSDBA_SECRET_FILE="$secret"
unset FB_PASSWORD EKVAR_SYSDBA_PASSWORD_FOUND
# with_password <FB_PASSWORD, empty for none> <command...>
with_password() {
  local password="$1"
  shift
  if [ -n "$password" ]; then FB_PASSWORD="$password" "$@"; else "$@"; fi
}
# install <installed 0|1> [FB_PASSWORD]: runs install-deps.sh; its stand-ins' log is in $FAKE_LOG.
install() {
  export FAKE_LOG="$work/log" FAKE_SERVER_INSTALLED="$1"
  : >"$FAKE_LOG"
  with_password "${2:-}" bash "$here/scripts/install-deps.sh" >/dev/null
}
preseeded() { sed -n 's/^firebird3.0-server shared\/firebird\/sysdba_password\/first_install password //p' "$FAKE_LOG"; }
# loaded [FB_PASSWORD]: what the other scripts take as the password.
loaded() {
  with_password "${1:-}" bash -c '. "$0/scripts/common.sh"; load_sysdba_password; printf %s "$FB_PASSWORD"' "$here"
}

# A server installed otherwise keeps its password: nothing is made or pre-seeded.
install 1
check "secret for a server installed otherwise" "absent" "$([ -e "$secret" ] && echo present || echo absent)"
check "pre-seeded for a server installed otherwise" "" "$(preseeded)"
check "password of a server installed otherwise" "masterkey" "$(loaded)"
grep -q "apt-get install" "$FAKE_LOG" || { echo "FAIL: no apt-get install" >&2; failures=$((failures + 1)); }

# A server installed here: a new password, kept for root only and pre-seeded.
install 0
made="$(cat "$secret")"
[[ "$made" =~ ^[0-9a-f]{32}$ ]] || { echo "FAIL: made password '$made' is not 32 hex digits" >&2; failures=$((failures + 1)); }
check "secret's mode" "600" "$(stat -c %a "$secret")"
check "pre-seeded password" "$made" "$(preseeded)"
check "password the scripts take" "$made" "$(loaded)"
check "FB_PASSWORD over the kept one" "given" "$(loaded given)"
# A password the scripts found (not given) is found again: a start may have replaced it.
check "found again" "$made" "$(EKVAR_SYSDBA_PASSWORD_FOUND=1 loaded stale)"

# Again (an install that stopped half-way): the kept password stays.
install 0
check "password kept on a second install" "$made" "$(cat "$secret")"
check "pre-seeded on a second install" "$made" "$(preseeded)"

# FB_PASSWORD given to the install is the one kept.
rm "$secret"
install 0 "it's given"
check "kept FB_PASSWORD" "it's given" "$(cat "$secret")"
check "pre-seeded FB_PASSWORD" "it's given" "$(preseeded)"

# The password reaches SQL as a literal.
check "SQL literal" "'it''s'" "$(bash -c '. "$0/scripts/common.sh"; sql_quote "it'"'"'s"' "$here")"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "secrets: all checks passed"
