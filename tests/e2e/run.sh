#!/usr/bin/env bash
# Runs the end-to-end suite against a build folder:
#   bash tests/e2e/run.sh <build folder>
# Installs the suite's packages from its lock file, then runs every test
# file of suite/ with node's test runner in a process group of its own; on
# the way out, also after a failure or a signal, whatever is left of that
# group is ended.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
cd "$here"
npm ci --no-audit --no-fund --loglevel=error

export CORLUMO_E2E_SETTINGS=$build/tests/e2e/settings.json
# One run per build folder at a time: a second one waits for the first.
mkdir -p "$build/tests/e2e"
exec 9>"$build/tests/e2e/run.lock"
flock 9
started=$(date +%s)
setsid node --test --test-concurrency=1 --test-timeout=900000 suite/ &
group=$!
cleanup() {
  kill -TERM -- "-$group" 2>/dev/null || true
  sleep 1
  kill -KILL -- "-$group" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
status=0
wait "$group" || status=$?
echo "e2e: $(( $(date +%s) - started )) s; screenshots in $build/tests/e2e/artifacts"
exit "$status"
