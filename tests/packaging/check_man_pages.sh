#!/bin/sh
# Renders each manual page the way man does on an 80-column terminal, and
# once more through groff for a typesetter, with every groff warning on; fails
# on any warning (a bad macro, a line that cannot be broken, an unknown
# escape) or on a page that does not render.
#
#   check_man_pages.sh PAGE.1...
set -eu
[ $# -gt 0 ] || { echo "no manual page given" >&2; exit 1; }
status=0
for page in "$@"; do
  if ! warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings=w -l -Tutf8 "$page" 2>&1 > /dev/null); then
    echo "FAIL: man could not render $page" >&2
    status=1
  fi
  if ! typeset=$(groff -man -ww -z "$page" 2>&1); then
    echo "FAIL: groff could not render $page" >&2
    status=1
  fi
  warnings=$(printf '%s\n%s' "$warnings" "$typeset" | sed '/^$/d')
  if [ -n "$warnings" ]; then
    printf 'FAIL: %s:\n%s\n' "$page" "$warnings" >&2
    status=1
  else
    echo "ok: $page"
  fi
done
exit $status
