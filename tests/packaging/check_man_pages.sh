#!/bin/sh
# Renders each manual page the way man does and fails on any warning of
# groff or man (a bad macro, a line that cannot be broken, an unknown escape).
#
#   check_man_pages.sh PAGE.1...
set -eu
[ $# -gt 0 ] || { echo "no manual page given" >&2; exit 1; }
status=0
for page in "$@"; do
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l -Tutf8 "$page" 2>&1 > /dev/null) || {
    echo "FAIL: man could not render $page" >&2
    status=1
  }
  if [ -n "$warnings" ]; then
    printf 'FAIL: %s:\n%s\n' "$page" "$warnings" >&2
    status=1
  else
    echo "ok: $page"
  fi
done
exit $status
