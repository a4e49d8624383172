#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packs one binary tarball of a release, OUT/NAME.tar.gz, holding the folder
# NAME/ with
#   velquin-daemon            LAUNCHER, as given
#   velquin-daemon.1          the manual page        } as `cmake --install
#   velquin-daemon-reports.7  its reports' page      } BUILD --prefix
#   velquin-daemon.service    the systemd unit       } /usr/local` makes them
#   velquin-daemon.preset     the unit's preset      }
#   velquin-daemon.sysusers   the velquin account    }
#   velquin-daemon.init       the SysV init script   }
#   velquin-daemon.openrc     the OpenRC script      }
#   org.velquin.daemon.plist  the launchd job        }
#   README.md, LICENSE
# (the unit, its preset, the account and the two scripts only from a Linux
# build, the launchd job only from a macOS one), sorted by name, owned
# by 0/0 with modes 0755 or 0644, dated SOURCE_DATE_EPOCH, compressed
# without a name or time: the same bits wherever it is made from the same
# build. README.md's install commands put them where the names say.
#
#   tools/pack-tarball.sh OUT NAME LAUNCHER BUILD     (SOURCE_DATE_EPOCH set)
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: tools/pack-tarball.sh OUT NAME LAUNCHER BUILD" >&2; exit 2; }
out=$1 name=$2 launcher=$3 build=$4
epoch=${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set}
sources=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files configured for /usr/local by the build's own install rules.
DESTDIR=$work/install cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
installed=$work/install/usr/local
folder=$work/$name
mkdir "$folder"
cp "$launcher" "$folder/velquin-daemon"
cp "$installed/share/man/man1/velquin-daemon.1" "$folder/velquin-daemon.1"
cp "$installed/share/man/man7/velquin-daemon-reports.7" "$folder/velquin-daemon-reports.7"
# The unit goes where the build was configured to put it: under the prefix,
# or in a folder of its own (a Debian build's /lib/systemd/system).
unit=$(find "$work/install" -path '*/systemd/system/velquin-daemon.service' -type f)
preset=$(find "$work/install" -path '*/systemd/system-preset/80-velquin-daemon.preset' -type f)
sysusers=$(find "$work/install" -path '*/sysusers.d/velquin-daemon.conf' -type f)
if [ -n "$unit" ]; then
  [ "$(wc -l <<<"$unit") $(wc -l <<<"$preset") $(wc -l <<<"$sysusers")" = "1 1 1" ] ||
    { echo "the install holds the unit, its preset or the account's file more than once, or not all three: $unit $preset $sysusers"; exit 1; }
  cp "$unit" "$folder/velquin-daemon.service"
  cp "$preset" "$folder/velquin-daemon.preset"
  cp "$sysusers" "$folder/velquin-daemon.sysusers"
fi
# The other service managers' files, whichever the build installs.
for dir in "$installed/share/velquin-daemon" "$installed/share/doc/velquin-daemon/examples"; do
  if [ -d "$dir" ]; then find "$dir" -type f -exec cp -t "$folder" {} +; fi
done
cp "$sources/README.md" "$sources/LICENSE" "$folder/"
chmod 0644 "$folder"/*
chmod 0755 "$folder" "$folder/velquin-daemon"
tar --create --format=ustar --sort=name --mtime="@$epoch" \
    --owner=0 --group=0 --numeric-owner -C "$work" "$name" | gzip -9n >"$out/$name.tar.gz"
