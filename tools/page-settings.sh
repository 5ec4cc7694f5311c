#!/usr/bin/env bash
# Records the page's build-time settings, the VITE_CORLUMO_* variables of the
# environment that the page is built in, in a file that the page's build
# depends on. The file is rewritten only when a value changed, so that
# unchanged settings leave the page as it is.
#   page-settings.sh <settings file>
set -euo pipefail
file=$1

mkdir -p "$(dirname "$file")"
new=$(mktemp "$file.XXXXXX")
trap 'rm -f "$new"' EXIT
env -0 | grep -z '^VITE_CORLUMO_' | sort -z | tr '\0' '\n' >"$new" || true
if ! cmp -s "$new" "$file"; then
  mv -f "$new" "$file"
fi
