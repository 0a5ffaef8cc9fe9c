#!/usr/bin/env bash
# The status store against the sqlite3 tool, both as processes doing the same statements:
# one open-set-close cycle, and reading 1,000 package rows.
#
#   bench/store/compare.sh [BUILD_DIR]     (default build/release; RUNS: runs per command)
set -euo pipefail
build=${1:-build/release}
cycle=$build/bench/store/store-cycle
dir=$(mktemp -d /tmp/kestrane-store-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
db=$dir/agent_packages_status.db
"$cycle" seed "$db" 1000

set_sql="PRAGMA auto_vacuum = INCREMENTAL; UPDATE kestrane_statuses SET in_progress = 2 WHERE application_name = 'Kestrane';"
read_sql="PRAGMA auto_vacuum = INCREMENTAL; SELECT * FROM package_installation_statuses WHERE manifest_version = '1.0' AND status IN ('DOWNLOAD_SUCCESS', 'INSTALL_FAILURE') ORDER BY rowid;"

hyperfine -N --warmup 20 --runs "${RUNS:-200}" \
  -n "store open-set-close" "$cycle set $db" \
  -n "sqlite3 open-set-close" "sqlite3 $db \"$set_sql\""
hyperfine -N --warmup 10 --runs "${RUNS:-100}" --output=null \
  -n "store read 1000 rows" "$cycle read $db" \
  -n "sqlite3 read 1000 rows" "sqlite3 $db \"$read_sql\""
