#!/bin/sh
# Runs tshark with ARGS... so that it loads no Lua dissector but those the
# arguments name (-X lua_script:...): not the global Lua plug-in folder,
# where the dravik-tools package installs its dravik.lua (the two would
# register the same protocol twice), nor the user's own plug-ins and
# preferences. Empty private folders stand in for them:
#   - HOME and XDG_CONFIG_HOME (personal plug-ins, preferences, Decode As);
#   - WIRESHARK_PLUGIN_DIR (the global plug-in folders), which Wireshark
#     ignores when run as root: then the global Lua plug-in folder is hidden
#     under an empty one in a mount namespace of this command alone.
#
#   private_tshark.sh ARGS...
set -eu
private=$(mktemp -d "${TMPDIR:-/tmp}/dravik-tshark.XXXXXX")
trap 'rm -rf "$private"' EXIT INT TERM
mkdir "$private/plugins" "$private/home" "$private/config"
export HOME="$private/home" XDG_CONFIG_HOME="$private/config" \
  WIRESHARK_PLUGIN_DIR="$private/plugins"
if [ "$(id -u)" -ne 0 ]; then
  tshark "$@"
  exit
fi
global=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
[ -d "$global" ] || { tshark "$@"; exit; }
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --propagation private -- \
  sh -c 'mount --bind "$1" "$2" && shift 2 && exec tshark "$@"' sh "$private/plugins" "$global" "$@"
