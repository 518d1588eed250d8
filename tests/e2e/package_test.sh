#!/usr/bin/env bash
# Builds the Debian package and checks it as an administrator meets it: what it installs, that
# dpkg installs, upgrades, removes and purges it as Debian's policy says (in a private root, so
# the machine is not touched), that the installed program runs, and that lintian finds nothing.
# Exit 77 (skipped) when lintian is missing, after every other check.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/runtally_*.deb)

# --- what it holds ---------------------------------------------------------------------------
contents=$(dpkg-deb --contents "$deb")
units=()
for f in "$(dirname "$0")"/../../examples/*.service "$(dirname "$0")"/../../examples/*.timer; do
  units+=("./usr/lib/systemd/system/$(basename "$f")")
done
for f in ./usr/bin/runtally ./usr/bin/runtally-watch ./usr/lib/libtpx.so ./usr/include/tpx.h \
         ./usr/share/man/man1/runtally.1.gz ./usr/share/man/man1/runtally-watch.1.gz \
         ./usr/share/doc/runtally/copyright \
         ./usr/share/doc/runtally/changelog.gz ./usr/share/doc/runtally/examples/config.xml \
         ./usr/share/runtally/schemas/vexcli.xsd ./usr/share/runtally/schemas/userecords.xsd \
         ./etc/runtally/runtally.properties ./etc/runtally/VexTrace.properties "${units[@]}"; do
  grep -qF " $f" <<<"$contents" || fail "package lacks $f"
done
info=$(dpkg-deb --info "$deb")
grep -q 'Depends: .*libexpat1' <<<"$info" || fail "no Depends"
dpkg-deb -e "$deb" "$work/control"
for f in postinst prerm postrm conffiles shlibs triggers; do
  [ -f "$work/control/$f" ] || fail "no $f"
done
[ "$(sort "$work/control/conffiles")" = $'/etc/runtally/VexTrace.properties\n/etc/runtally/runtally.properties' ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
# Installed disabled: no maintainer script enables or starts a unit.
if grep -En 'systemctl +(enable|start|restart)|deb-systemd-(helper +enable|invoke +(start|restart))' \
     "$work"/control/{postinst,prerm,postrm}; then
  fail "a maintainer script enables or starts a unit"
fi

# The settings: a cache base of runtally's own, every other key left to its default.
dpkg-deb -x "$deb" "$work/root"
settings=$(grep -v '^[[:space:]]*\([#!]\|$\)' "$work/root/etc/runtally/runtally.properties")
[ "$settings" = "runtally.cache_dir = /var/lib/runtally/" ] || fail "settings: $settings"
trace=$(grep -v '^[[:space:]]*\([#!]\|$\)' "$work/root/etc/runtally/VexTrace.properties")
[ "$trace" = "trace.level = OFF" ] || fail "trace settings: $trace"

# --- install, upgrade, remove, purge ------------------------------------------------------------
# A root of its own: dpkg runs the maintainer scripts here, with DPKG_ROOT naming that root.
sys=$work/sys
mkdir -p "$sys/var/lib/dpkg/info" "$sys/var/lib/dpkg/updates"
: >"$sys/var/lib/dpkg/status"
dpkg_() {
  local opts=(--root="$sys" --force-script-chrootless --force-depends)
  [ "$(id -u)" -eq 0 ] || opts+=(--force-not-root)
  # dpkg looks for ldconfig and start-stop-daemon, which an ordinary user's PATH lacks.
  PATH=$PATH:/usr/sbin:/sbin dpkg "${opts[@]}" "$@" >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg $*"; }
}
status() { dpkg-query --root="$sys" -W -f='${Status}' runtally 2>/dev/null || true; }

dpkg_ -i "$deb"
[ "$(status)" = "install ok installed" ] || fail "after install: $(status)"
for f in /usr/bin/runtally /etc/runtally/runtally.properties "${units[@]#.}"; do
  [ -f "$sys$f" ] || fail "not installed: $f"
done
[ "$(stat -c %a "$sys/var/lib/runtally")" = 755 ] || fail "no /var/lib/runtally of mode 0755"
[ ! -e "$sys/etc/systemd" ] || fail "something was enabled: $(find "$sys/etc/systemd")"

# The administrator edits the settings, collects records and enables a timer.
echo "runtally.cputhreshold = 10" >>"$sys/etc/runtally/runtally.properties"
edited=$(cat "$sys/etc/runtally/runtally.properties")
mkdir -p "$sys/var/lib/runtally/acme" "$sys/etc/systemd/system/timers.target.wants"
echo records >"$sys/var/lib/runtally/acme/usage.dat"
ln -s /usr/lib/systemd/system/runtally-snapshot@.timer \
  "$sys/etc/systemd/system/timers.target.wants/runtally-snapshot@acme.timer"
ln -s /usr/lib/systemd/system/other.timer "$sys/etc/systemd/system/timers.target.wants/other.timer"

# An upgrade keeps the edited conffile and brings the new version of the untouched one.
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: .*/Version: 1.0.1/' "$work/next/DEBIAN/control"
echo "# a new comment" >>"$work/next/etc/runtally/VexTrace.properties"
dpkg-deb --root-owner-group -b "$work/next" "$work/next.deb" >/dev/null
dpkg_ -i "$work/next.deb"
[ "$(dpkg-query --root="$sys" -W -f='${Version}' runtally)" = 1.0.1 ] || fail "not upgraded"
[ "$(cat "$sys/etc/runtally/runtally.properties")" = "$edited" ] || fail "edited settings replaced"
tail -n1 "$sys/etc/runtally/VexTrace.properties" | grep -q 'a new comment' ||
  fail "the untouched conffile was not upgraded"

# Remove: the program and its units go, the settings and the records stay.
dpkg_ -r runtally
[ "$(status)" = "deinstall ok config-files" ] || fail "after remove: $(status)"
for f in /usr/bin/runtally /usr/lib/libtpx.so.1 "${units[@]#.}"; do
  [ ! -e "$sys$f" ] || fail "left after remove: $f"
done
[ "$(cat "$sys/etc/runtally/runtally.properties")" = "$edited" ] || fail "settings lost at remove"
[ -f "$sys/var/lib/runtally/acme/usage.dat" ] || fail "records lost at remove"

# Purge: the settings and the links of the timers enabled go; the records stay.
dpkg_ -P runtally
[ -z "$(status)" ] || [ "$(status)" = "unknown ok not-installed" ] || fail "after purge: $(status)"
[ ! -e "$sys/etc/runtally" ] || fail "left after purge: $(ls -A "$sys/etc/runtally")"
[ ! -L "$sys/etc/systemd/system/timers.target.wants/runtally-snapshot@acme.timer" ] ||
  fail "the enabled timer's link was left"
[ -L "$sys/etc/systemd/system/timers.target.wants/other.timer" ] || fail "another link removed"
[ "$(cat "$sys/var/lib/runtally/acme/usage.dat")" = records ] || fail "records lost at purge"

# --- the installed program runs -------------------------------------------------------------------
bin="$work/root/usr/bin/runtally"
codes=$("$bin" '??')
grep -q '^Code 19 - eUsePrerequisiteFail$' <<<"$codes"
help=$("$bin" -h)
grep -q 'runtally snapshot -id <expoliter_id>' <<<"$help"
set +e
"$bin" >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "usage exit was $rc"
watch_help=$("$work/root/usr/bin/runtally-watch" -h)
grep -q 'runtally-watch -id <expoliter_id>' <<<"$watch_help" || fail "runtally-watch usage"
# The snapshot runs niced under a quota; the watcher under neither, since both would slow the
# thread that drains the kernel's ring. Neither hides processes nor their /home and /tmp paths.
units=$work/root/usr/lib/systemd/system
settings() { grep -E "^($2)=" "$1" | sort | paste -sd' ' -; }
[ "$(settings "$units/runtally-snapshot@.service" 'Nice|CPUQuota')" = "CPUQuota=20% Nice=15" ] ||
  fail "the snapshot unit's restraint: $(settings "$units/runtally-snapshot@.service" 'Nice|CPUQuota')"
[ -z "$(settings "$units/runtally-watch@.service" 'Nice|CPUQuota')" ] ||
  fail "the watcher's unit slows every thread: $(settings "$units/runtally-watch@.service" 'Nice|CPUQuota')"
for u in "$units"/runtally-*.service; do
  [ "$(settings "$u" 'ProtectProc|ProcSubset|ProtectHome|PrivateTmp')" = "PrivateTmp=no ProtectHome=read-only" ] ||
    fail "$(basename "$u") hides processes or their paths: $(settings "$u" 'ProtectProc|ProcSubset|ProtectHome|PrivateTmp')"
done

# --- lintian ------------------------------------------------------------------------------------
if ! command -v lintian >/dev/null; then
  echo "SKIPPED: lintian is not installed (scripts/bootstrap installs it); every other check passed"
  exit 77
fi
# Errors and warnings fail; each accepted warning is overridden, with its reason, in the package.
lintian --fail-on error,warning "$deb" || fail "lintian"
echo "package ok"
