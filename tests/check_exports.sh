#!/bin/sh
# Fails unless the module's dynamic symbol table defines exactly the entry
# points listed as global in the export map.
set -eu
module=$1
map=$2
want=$(sed -n '/global:/,/local:/p' "$map" | grep -v -e 'global:' -e 'local:' | tr -d ' ;' | grep . | sort)
have=$(nm -D --defined-only "$module" | awk '{print $3}' | grep -v '^$' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from $map:"
  echo "$have" | diff -u /dev/stdin - <<EOT || true
$want
EOT
  exit 1
fi
echo "exports ok: $(echo "$have" | wc -l) entry points"
