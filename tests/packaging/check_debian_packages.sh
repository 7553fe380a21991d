#!/bin/sh
# Builds the Debian packages from a configured build tree, unpacks them into a
# scratch root (nothing is installed on this machine), checks their metadata
# and contents, then builds the tiny host against the unpacked header through
# pkg-config and lets it load the unpacked plug-in and call GetLibID.
#
#   check_debian_packages.sh BUILD_DIR SOURCE_DIR CC VERSION MULTIARCH WITH_PROGRAMS [CPACK]
#
# WITH_PROGRAMS is 1 when dravik and dravik-sim are built (and so packaged).
set -eu

build=$1
source=$2
cc=$3
version=$4
multiarch=$5
with_programs=$6
cpack=${7:-cpack}

work=$(mktemp -d "${TMPDIR:-/tmp}/dravik-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
root=$work/root
mkdir -p "$root"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# -- build the packages -------------------------------------------------------
(cd "$build" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out") > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }

package() { # name -> the one .deb of that package
  set -- "$work"/out/"$1"_*.deb
  [ $# -eq 1 ] && [ -f "$1" ] || return 1
  echo "$1"
}
plugin=$(package libdravik-plugin) || fail "no libdravik-plugin package"
dev=$(package libdravik-dev) || fail "no libdravik-dev package"
# dravik-tools and dravikd only where the programs are built.
if [ "$with_programs" = 1 ]; then
  tools=$(package dravik-tools) || fail "no dravik-tools package"
  daemon=$(package dravikd) || fail "no dravikd package"
else
  tools=""
  daemon=""
  ! package dravik-tools > /dev/null || fail "a dravik-tools package without the programs"
fi

# -- metadata -----------------------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
depends_on() { # deb, package name: the name appears in Depends as a whole word
  field "$1" Depends | tr ',|' '\n\n' | sed 's/^ *//; s/ .*//' | grep -qx "$2" ||
    fail "$(basename "$1"): Depends lacks $2 (Depends: $(field "$1" Depends))"
}
for deb in $plugin $dev $tools $daemon; do
  [ "$(field "$deb" Version)" = "$version-1" ] || fail "$(basename "$deb"): version $(field "$deb" Version)"
  [ "$(field "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "$(basename "$deb"): architecture $(field "$deb" Architecture)"
done
depends_on "$plugin" libglib2.0-0
depends_on "$plugin" libjson-glib-1.0-0
depends_on "$dev" libdravik-plugin
field "$dev" Depends | grep -q "libdravik-plugin (= $version-1)" ||
  fail "libdravik-dev must depend on exactly this version of libdravik-plugin"
depends_on "$dev" libglib2.0-dev
depends_on "$dev" libjson-glib-dev
[ -z "$tools" ] || depends_on "$tools" libdravik-plugin
[ -z "$daemon" ] || depends_on "$daemon" libdravik-plugin
# The plug-in and the dev files install beside those of other architectures.
for deb in $plugin $dev; do
  [ "$(field "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb"): Multi-Arch $(field "$deb" Multi-Arch)"
done

# -- contents: exactly the files each package is for ---------------------------
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
expect_files() { # deb, expected file list (one per line)
  have=$(files "$1")
  [ "$have" = "$2" ] || { printf 'have:\n%s\nwant:\n%s\n' "$have" "$2"; fail "$(basename "$1"): contents"; }
}
libdir=usr/lib/$multiarch
# Every package carries its copyright and Debian changelog, and the user's
# guides of what it ships.
docs() { # package, documents...
  package=$1
  shift
  for doc in copyright changelog.Debian.gz "$@"; do
    printf './usr/share/doc/%s/%s\n' "$package" "$doc"
  done
  printf './usr/share/lintian/overrides/%s\n' "$package"
}
expect_files "$plugin" "$(printf './%s/dravik/L-Dravik.so\n%s' "$libdir" "$(docs libdravik-plugin)" | sort)"
expect_files "$dev" "$(printf './%s/pkgconfig/dravik.pc\n./usr/include/dravik.h\n%s\n%s' "$libdir" \
  ./usr/share/doc/libdravik-dev/examples/reference-host.c "$(docs libdravik-dev integrator.md)" | sort)"
# dravik-tools: the dissector, and when the programs are built each program
# with its manual page, gzip-compressed.
dissector="./$libdir/wireshark/plugins/dravik.lua"
tools_files=$(printf '%s\n%s' "$dissector" "$(docs dravik-tools cli.md host.md simulator.md)")
if [ "$with_programs" = 1 ]; then
  for program in dravik dravik-sim; do
    tools_files=$(printf '%s\n./usr/bin/%s' "$tools_files" "$program")
    [ -f "$source/docs/man/$program.1" ] || fail "no manual page docs/man/$program.1"
    tools_files=$(printf '%s\n./usr/share/man/man1/%s.1.gz' "$tools_files" "$program")
  done
  # dravikd: the program, its manual page, its systemd unit, its logrotate
  # file, an example fleet and its guide with the status page's pictures.
  daemon_files=$(docs dravikd dravikd.md dravikd-status.png dravikd-status-phone.png)
  for file in usr/bin/dravikd usr/share/man/man8/dravikd.8.gz \
    usr/lib/systemd/system/dravikd.service etc/logrotate.d/dravikd \
    usr/share/doc/dravikd/examples/fleet.json; do
    daemon_files=$(printf '%s\n./%s' "$daemon_files" "$file")
  done
  expect_files "$daemon" "$(echo "$daemon_files" | sort)"
  [ "$(dpkg-deb --ctrl-tarfile "$daemon" | tar -xOf - ./conffiles)" = /etc/logrotate.d/dravikd ] ||
    fail "dravikd: /etc/logrotate.d/dravikd is not a conffile"
fi
[ -z "$tools" ] || expect_files "$tools" "$(echo "$tools_files" | sort)"

# -- lintian: no error and no warning -------------------------------------------
# Debian's own checks of the packages as they would enter the archive. A
# tag that does not apply is overridden in the package, with its reason
# (packaging/lintian-overrides).
command -v lintian > /dev/null || fail "lintian is not installed (scripts/install-deps.sh)"
# shellcheck disable=SC2086 # the package list is meant to split
if ! lintian --fail-on error,warning $plugin $dev $tools $daemon > "$work/lintian.log" 2>&1 ||
  grep -Eq '^[EW]: ' "$work/lintian.log"; then
  cat "$work/lintian.log"
  fail "lintian reports errors or warnings"
fi
echo "lintian: no error, no warning on $(echo $plugin $dev $tools $daemon | wc -w) packages"

for deb in $plugin $dev $tools $daemon; do
  dpkg -x "$deb" "$root"
done

# The packaged manual pages are the pages of the source tree.
if [ "$with_programs" = 1 ]; then
  for program in dravik dravik-sim; do
    gzip -dc "$root/usr/share/man/man1/$program.1.gz" | cmp -s - "$source/docs/man/$program.1" ||
      fail "the packaged $program.1.gz is not docs/man/$program.1"
  done
  gzip -dc "$root/usr/share/man/man8/dravikd.8.gz" | cmp -s - "$source/docs/man/dravikd.8" ||
    fail "the packaged dravikd.8.gz is not docs/man/dravikd.8"
  grep -q '^Type=notify$' "$root/usr/lib/systemd/system/dravikd.service" ||
    fail "dravikd.service is not Type=notify"
  grep -q '^ConditionPathExists=/etc/dravik/fleet.json$' "$root/usr/lib/systemd/system/dravikd.service" ||
    fail "dravikd.service may start before a fleet file exists"
  # systemd reads the unit without a complaint about its text (its
  # complaints about this machine, which has not installed the package,
  # carry no line number).
  if command -v systemd-analyze > /dev/null; then
    unit="$root/usr/lib/systemd/system/dravikd.service"
    systemd-analyze verify "$unit" > "$work/unit.log" 2>&1 || true
    ! grep -E "^$unit:[0-9]+:" "$work/unit.log" || fail "systemd does not accept dravikd.service"
  fi
  # The credential file: the unit's advice and the guide's are the same
  # LoadCredential= line and the same path systemd gives the file under
  # /run/credentials/dravikd.service/.
  unit_load=$(sed -n 's/^#[[:space:]]*\(LoadCredential=[^[:space:]]*\).*/\1/p' \
    "$root/usr/lib/systemd/system/dravikd.service")
  [ -n "$unit_load" ] || fail "dravikd.service gives no LoadCredential= advice"
  guide="$root/usr/share/doc/dravikd/dravikd.md"
  grep -qF "\`$unit_load\`" "$guide" || fail "dravikd.md does not give the unit's $unit_load"
  name=${unit_load#LoadCredential=}
  name=${name%%:*}
  grep -qF "\"/run/credentials/dravikd.service/$name\"" "$guide" ||
    fail "dravikd.md does not name /run/credentials/dravikd.service/$name"
  grep -qF "\"credential_file\": \"/run/credentials/dravikd.service/$name\"" \
    "$root/usr/lib/systemd/system/dravikd.service" ||
    fail "dravikd.service does not name /run/credentials/dravikd.service/$name"
  ! grep -q 'root:dravikd' "$guide" || fail "dravikd.md still speaks of a dravikd group"
  cmp -s "$root/usr/share/doc/dravikd/copyright" "$source/packaging/copyright" ||
    fail "the packaged copyright is not packaging/copyright"
  # The logrotate file is valid for logrotate itself and signals the unit.
  command -v logrotate > /dev/null || fail "logrotate is not installed (scripts/install-deps.sh)"
  {
    logrotate --debug --state "$work/logrotate.state" "$root/etc/logrotate.d/dravikd" \
      > "$work/logrotate.log" 2>&1 || { cat "$work/logrotate.log"; fail "logrotate rejects etc/logrotate.d/dravikd"; }
    ! grep -qi 'error' "$work/logrotate.log" || { cat "$work/logrotate.log"; fail "logrotate: errors in etc/logrotate.d/dravikd"; }
  }
  grep -q 'systemctl kill .*HUP.* dravikd.service' "$root/etc/logrotate.d/dravikd" ||
    fail "etc/logrotate.d/dravikd does not send SIGHUP to dravikd.service"
fi

# -- pkg-config against the scratch root ---------------------------------------
# dravik.pc finds its prefix from its own directory, so no sysroot is needed:
# GLib's and json-glib's flags stay the machine's own.
export PKG_CONFIG_PATH="$root/$libdir/pkgconfig"
[ "$(pkg-config --modversion dravik)" = "$version" ] || fail "pkg-config --modversion dravik"
requires=$(pkg-config --print-requires dravik | sort | tr '\n' ' ')
[ "$requires" = "glib-2.0 json-glib-1.0 " ] || fail "dravik.pc Requires: $requires"
plugindir=$(pkg-config --variable=plugindir dravik)
[ "$(realpath "$plugindir")" = "$(realpath "$root/$libdir/dravik")" ] || fail "plugindir is $plugindir"
cflags=$(pkg-config --cflags dravik)
include=$(echo "$cflags" | tr ' ' '\n' | sed -n 's/^-I//p' | head -n 1)
[ "$(realpath "$include")" = "$(realpath "$root/usr/include")" ] ||
  fail "pkg-config --cflags dravik does not lead to the scratch root's include directory: $cflags"

# shellcheck disable=SC2086 # the flags are meant to split
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $cflags \
  "-DDRAVIK_PLUGINDIR=\"$plugindir\"" -M "$source/packaging/tiny-host.c" > "$work/deps"
grep -q "$root/$libdir/pkgconfig/../../../include/dravik.h" "$work/deps" ||
  fail "tiny-host did not use the packaged dravik.h"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $cflags \
  "-DDRAVIK_PLUGINDIR=\"$plugindir\"" -o "$work/tiny-host" "$source/packaging/tiny-host.c" \
  $(pkg-config --libs dravik) -ldl

# -- the packaged dissector loads into tshark ----------------------------------
# A display filter on one of its fields compiles only once the script has
# registered the protocol; the capture is an empty pcap file.
if command -v tshark > /dev/null; then
  printf '\324\303\262\241\002\000\004\000\000\000\000\000\000\000\000\000\377\377\000\000\001\000\000\000' \
    > "$work/empty.pcap"
  # Only the packaged script: not the global plug-in folder (an installed
  # dravik-tools) nor the user's own plug-ins.
  sh "$source/tests/dissector/private_tshark.sh" \
    -n -r "$work/empty.pcap" -X "lua_script:$root/$dissector" -Y 'dravik.crc.status == 0' \
    > "$work/tshark.log" 2>&1 || { cat "$work/tshark.log"; fail "tshark does not load the packaged dravik.lua"; }
  # A script that fails to load is reported on standard error, not in the
  # exit status.
  ! grep -i 'lua' "$work/tshark.log" || fail "the packaged dravik.lua does not load cleanly"
fi

# -- the packaged module, loaded by the host -----------------------------------
out=$("$work/tiny-host") || fail "tiny-host failed"
[ "$out" = "Dravik Logical Protocol (Dravik), library 114" ] || fail "tiny-host printed: $out"
echo "packages ok: $(cd "$work/out" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' ')"
echo "tiny-host: $out"
