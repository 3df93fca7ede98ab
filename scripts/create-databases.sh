#!/usr/bin/env bash
# Creates the game and jackpot databases from the project's SQL on the local server.
# An existing database is kept unless EKVAR_RECREATE_DB=1.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
sql_dir="$here/sql"
if [ ! -d "$sql_dir" ]; then
  echo "no database SQL yet; nothing to create"
  exit 0
fi
