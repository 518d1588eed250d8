#!/usr/bin/env bash
# Builds the Debian package, checks what it installs, and runs the installed program.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/runtally_*.deb)
contents=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/runtally ./usr/bin/runtally-watch ./usr/lib/libtpx.so ./usr/include/tpx.h \
         ./usr/share/man/man1/runtally.1 ./usr/share/man/man1/runtally-watch.1 \
         ./usr/share/doc/runtally/examples/runtally-watch@.service \
         ./usr/share/doc/runtally/examples/runtally.properties \
         ./usr/share/doc/runtally/examples/runtally-snapshot@.timer ./usr/share/doc/runtally/examples/config.xml \
         ./usr/share/runtally/schemas/vexcli.xsd ./usr/share/runtally/schemas/userecords.xsd; do
  grep -qF " $f" <<<"$contents" || { echo "package lacks $f"; exit 1; }
done
info=$(dpkg-deb --info "$deb")
grep -q 'Depends: .*libexpat1' <<<"$info" || { echo "no Depends"; exit 1; }
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
grep -q postinst <<<"$control" || { echo "no postinst"; exit 1; }

dpkg-deb -x "$deb" "$work/root"
bin="$work/root/usr/bin/runtally"
codes=$("$bin" ??)
grep -q '^Code 19 - eUsePrerequisiteFail$' <<<"$codes"
help=$("$bin" -h)
grep -q 'runtally snapshot -id <expoliter_id>' <<<"$help"
set +e
"$bin" >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 1 ] || { echo "usage exit was $rc"; exit 1; }
watch_help=$("$work/root/usr/bin/runtally-watch" -h)
grep -q 'runtally-watch -id <expoliter_id>' <<<"$watch_help"
cmp -s "$work/root/usr/share/doc/runtally/examples/runtally-watch@.service" \
  "$(dirname "$0")/../examples/runtally-watch@.service" || { echo "unit file differs"; exit 1; }
# The watcher's unit restrains it as the snapshot's unit does.
restraint() { grep -E '^(Nice|IOSchedulingClass|CPUQuota|ProtectProc)=' "$1" | sort; }
examples=$work/root/usr/share/doc/runtally/examples
[ "$(restraint "$examples/runtally-watch@.service")" = "$(restraint "$examples/runtally-snapshot@.service")" ] ||
  { echo "the units' restraint settings differ"; exit 1; }
echo "package ok"
