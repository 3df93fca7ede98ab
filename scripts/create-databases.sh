#!/usr/bin/env bash
# Creates the game and jackpot databases from the project's SQL (sql/game.sql,
# sql/jackpot.sql) on the local Firebird server that scripts/start-firebird.sh starts,
# registers their aliases, and creates the database user of the programs with the rights
# they need.
#
# Safe to run again: an existing database is kept (its aliases, user and rights are checked
# again); EKVAR_RECREATE_DB=1 drops and recreates both databases, losing their data.
#
# Environment (all optional):
#   FB_PASSWORD            SYSDBA password (when unset: the one scripts/install-deps.sh kept,
#                          else "masterkey"; see scripts/common.sh)
#   EKVAR_FB_HOST          server host (default 127.0.0.1)
#   EKVAR_FB_PORT          server port (default 3050)
#   EKVAR_DB_DIR           directory of the database files (default /var/lib/ekvar/db)
#   EKVAR_GAME_DB          alias and file name of the game database (default DORERUDA_DATA.GDB,
#                          the wallet's default db.name)
#   EKVAR_JACKPOT_DB       alias and file name of the jackpot database (default DORERUDA_JACKPOT.GDB)
#   EKVAR_DB_USER          database user of the programs (default EKVAR)
#   EKVAR_DB_PASSWORD      its password; when unset, the one kept in EKVAR_DB_SECRET_FILE from
#                          an earlier run, else a new random one that is then kept there
#   EKVAR_DB_SECRET_FILE   where that password is kept, readable by root only
#                          (default /var/lib/ekvar/db-user.secret)
#   EKVAR_FB_DATABASES_CONF the server's alias file (default /etc/firebird/3.0/databases.conf)
#   EKVAR_RECREATE_DB      1: drop and recreate existing databases
#   EKVAR_DB_CREDENTIALS_FILE where the user's scrambled credentials are written as the
#                          wallet's "db" settings (default /var/lib/ekvar/ekvarnano-db.json)
#   EKVAR_DB_CREDENTIALS_TOOL the ekvar-db-credentials program
#                          (default $EKVAR_BUILD_DIR/tools/ekvar-db-credentials, build/ when unset)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
sql_dir="$here/sql"
. "$here/scripts/common.sh"
load_sysdba_password

fb_host="${EKVAR_FB_HOST:-127.0.0.1}"
db_dir="${EKVAR_DB_DIR:-/var/lib/ekvar/db}"
game_db="${EKVAR_GAME_DB:-DORERUDA_DATA.GDB}"
jackpot_db="${EKVAR_JACKPOT_DB:-DORERUDA_JACKPOT.GDB}"
db_user="${EKVAR_DB_USER:-EKVAR}"
secret_file="${EKVAR_DB_SECRET_FILE:-/var/lib/ekvar/db-user.secret}"
aliases_conf="${EKVAR_FB_DATABASES_CONF:-/etc/firebird/3.0/databases.conf}"
recreate="${EKVAR_RECREATE_DB:-0}"
# The UTC clock of the database may differ this much from the machine's before we refuse it.
clock_skew_max_s=120

die() { echo "create-databases: $*" >&2; exit 1; }

# Names go into SQL text and into the alias file, so only plain names are accepted.
[[ "$db_user" =~ ^[A-Za-z][A-Za-z0-9_]{0,30}$ ]] || die "EKVAR_DB_USER must be a plain SQL name"
for name in "$game_db" "$jackpot_db"; do
  [[ "$name" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,62}$ ]] || die "database name '$name' is not a plain file name"
done
[ "$game_db" != "$jackpot_db" ] || die "the game and jackpot databases need different names"
[[ "$db_dir" =~ ^/[A-Za-z0-9_./-]+$ ]] || die "EKVAR_DB_DIR must be an absolute path of plain characters"
command -v isql-fb >/dev/null || die "isql-fb not found (package firebird3.0-utils)"
(exec 3<>"/dev/tcp/$fb_host/$fb_port") 2>/dev/null ||
  die "no Firebird server on $fb_host:$fb_port (run scripts/start-firebird.sh)"
# A local server that still takes the well-known password gets a generated one first.
case "$fb_host" in
  127.0.0.1 | localhost) retire_well_known_password || die "SYSDBA keeps the well-known password" ;;
esac

# Runs SQL read from stdin as SYSDBA; the password travels on stdin, never on a command line.
# Stops at the first failing statement.
isql_sysdba() {
  { echo "SET BAIL ON;"; cat; } | isql-fb -q
}

connect_sql() {
  echo "CONNECT $(sql_quote "$fb_host/$fb_port:$1") USER 'SYSDBA' PASSWORD $(sql_quote "$FB_PASSWORD");"
}

# The password of the programs' user: from the environment, else kept from an earlier run,
# else made now and kept (root only), so that a configuration written once stays valid.
if [ -n "${EKVAR_DB_PASSWORD:-}" ]; then
  db_password="$EKVAR_DB_PASSWORD"
elif ! db_password="$(read_secret "$secret_file")"; then
  db_password="$(new_secret)"
  keep_secret "$secret_file" "$db_password"
  echo "new password of database user $db_user kept in $secret_file"
fi
[[ "$db_password" =~ ^[[:print:]]{1,64}$ ]] || die "the database user's password must be 1 to 64 printable characters"

$SUDO mkdir -p "$(dirname "$db_dir")"
$SUDO install -d -o firebird -g firebird -m 0770 "$db_dir"

# An alias lets the programs name a database by its file name (db.name, jackpot.db-name)
# instead of its path. Firebird 3 reads the alias file again when it changes.
ensure_alias() {
  local alias="$1" path="$2" current
  current="$($SUDO sed -n "s|^[[:space:]]*${alias//./\\.}[[:space:]]*=[[:space:]]*||p" "$aliases_conf" | tail -n 1)"
  if [ -z "$current" ]; then
    printf '%s = %s\n' "$alias" "$path" | $SUDO tee -a "$aliases_conf" >/dev/null
  elif [ "$current" != "$path" ]; then
    die "alias $alias already names $current in $aliases_conf; remove it or choose another EKVAR_GAME_DB/EKVAR_JACKPOT_DB"
  fi
}

create_database() {
  local path="$1" manifest="$2"
  {
    echo "CREATE DATABASE $(sql_quote "$fb_host/$fb_port:$path") USER 'SYSDBA' PASSWORD $(sql_quote "$FB_PASSWORD")"
    echo "  PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;"
    echo "INPUT $(sql_quote "$manifest");"
    echo "COMMIT;"
  } | isql_sysdba
}

drop_database() {
  { connect_sql "$1"; echo "DROP DATABASE;"; } | isql_sysdba
}

# The programs' user gets the rights of sql/programs-user.sql: data rights on every object,
# and the end of its own attachments that a lost connection left; it owns nothing and changes
# no structure.
grant_rights() {
  { connect_sql "$1"; sed "s/PROGRAMS_USER/$db_user/g" "$sql_dir/programs-user.sql"; } | isql_sysdba
}

# GETEXACTTIMESTAMPUTC reads the server's local clock; stamps are only right when the
# server runs in UTC.
check_utc_clock() {
  local db_seconds now skew
  db_seconds="$({ connect_sql "$1"; echo "SET HEADING OFF;"
    echo "SELECT DATEDIFF(SECOND, TIMESTAMP '1970-01-01 00:00', GETEXACTTIMESTAMPUTC()) FROM RDB\$DATABASE;"
  } | isql_sysdba | tr -d ' \n')"
  now="$(date -u +%s)"
  [[ "$db_seconds" =~ ^-?[0-9]+$ ]] || die "could not read the database clock"
  skew=$(( db_seconds > now ? db_seconds - now : now - db_seconds ))
  [ "$skew" -le "$clock_skew_max_s" ] ||
    die "the Firebird server's clock is $skew s away from UTC; start it with TZ=UTC (scripts/start-firebird.sh does)"
}

create_if_missing() {
  local alias="$1" manifest="$2" path="$db_dir/$1"
  if $SUDO test -e "$path" && [ "$recreate" = "1" ]; then
    echo "dropping $path (EKVAR_RECREATE_DB=1)"
    drop_database "$path" || die "could not drop $path (is a program still connected?)"
  fi
  if $SUDO test -e "$path"; then
    echo "keeping existing database $path"
  else
    echo "creating $path from $manifest"
    if ! create_database "$path" "$manifest"; then
      drop_database "$path" >/dev/null 2>&1 || $SUDO rm -f "$path"
      die "creating $path failed"
    fi
  fi
}

# The wallet looks for its jackpot database under the game database's parameter
# JACKPOT_DB_NAME when its configuration names none; without it the wallet would take the game
# database itself, which holds no jackpot. Set once, when the game database is made.
seed_jackpot_name() {
  { connect_sql "$db_dir/$game_db"
    echo "SELECT RES_STR_VALUE FROM SET_PARAM('GLOBAL', 'NOCHANGELOG', 'JACKPOT_DB_NAME',"
    echo "  'Jackpot DBServer database name', 'The database file name to use when connecting', 11, NULL,"
    echo "  $(sql_quote "$jackpot_db"));"
    echo "COMMIT;"
  } | isql_sysdba >/dev/null
}

# A database made before one of the wallet's own tables gets it (the programs' user may not
# change structure, so the wallet cannot add them itself): in the game database the pending
# transfers and the reversed rows, and in every database that holds the jackpot's objects the
# jackpot contributions counted.
add_table_if_missing() {
  local database="$1" table="$2" file="$3" present
  present="$({ connect_sql "$database"; echo "SET HEADING OFF;"
    echo "SELECT COUNT(*) FROM RDB\$RELATIONS WHERE RDB\$RELATION_NAME = '$table';"
  } | isql_sysdba | tr -d ' \n')"
  [[ "$present" =~ ^[0-9]+$ ]] || die "could not read the tables of $database"
  if [ "$present" = "0" ]; then
    echo "adding the table $table to $database"
    { connect_sql "$database"; echo "INPUT $(sql_quote "$sql_dir/$file");"; echo "COMMIT;"; } | isql_sysdba
  fi
}
add_wallet_tables() {
  add_table_if_missing "$1" NANO_PENDING_TRANSFERS game-pending.sql
  add_table_if_missing "$1" NANO_REVERSED_ROWS game-reversals.sql
  add_table_if_missing "$1" NANO_JACKPOT_CONTRIBUTIONS jackpot-contributions.sql
}

game_existed=0
if $SUDO test -e "$db_dir/$game_db" && [ "$recreate" != "1" ]; then game_existed=1; fi
jackpot_existed=0
if $SUDO test -e "$db_dir/$jackpot_db" && [ "$recreate" != "1" ]; then jackpot_existed=1; fi
create_if_missing "$game_db" "$sql_dir/game.sql"
create_if_missing "$jackpot_db" "$sql_dir/jackpot.sql"
if [ "$game_existed" = "0" ]; then seed_jackpot_name; else add_wallet_tables "$db_dir/$game_db"; fi
if [ "$jackpot_existed" = "1" ]; then
  add_table_if_missing "$db_dir/$jackpot_db" NANO_JACKPOT_CONTRIBUTIONS jackpot-contributions.sql
fi

# Users live in the server's security database; any attachment can manage them.
{ connect_sql "$db_dir/$game_db"
  echo "CREATE OR ALTER USER $db_user PASSWORD $(sql_quote "$db_password");"
  echo "COMMIT;"
} | isql_sysdba

for alias in "$game_db" "$jackpot_db"; do
  ensure_alias "$alias" "$db_dir/$alias"
  grant_rights "$db_dir/$alias"
  check_utc_clock "$db_dir/$alias"
done

# The wallet's configuration holds the user and password scrambled. They are written as a
# small configuration file with only the "db" settings, which the wallet can take as its
# user configuration (CONFIGURATION_USER) or which can be copied into its own file.
creds_tool="${EKVAR_DB_CREDENTIALS_TOOL:-${EKVAR_BUILD_DIR:-$here/build}/tools/ekvar-db-credentials}"
creds_file="${EKVAR_DB_CREDENTIALS_FILE:-/var/lib/ekvar/ekvarnano-db.json}"
if [ -x "$creds_tool" ]; then
  creds_tmp="$(umask 077 && mktemp)"
  if printf '%s\n' "$db_password" | "$creds_tool" "$db_user" >"$creds_tmp"; then
    $SUDO mkdir -p "$(dirname "$creds_file")"
    $SUDO install -m 0600 "$creds_tmp" "$creds_file"
    rm -f "$creds_tmp"
    echo "the wallet's \"db\" settings for user $db_user are in $creds_file (readable by root only)"
  else
    rm -f "$creds_tmp"
    die "$creds_tool failed"
  fi
else
  echo "no $creds_tool yet: build the project, then run this script again to write $creds_file"
fi

echo "databases ready: $game_db and $jackpot_db on $fb_host/$fb_port ($db_dir), user $db_user"
