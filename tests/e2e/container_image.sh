#!/usr/bin/env bash
# The image the container tests run, made once per machine and kept: a small Debian root made
# with mmdebstrap from the Debian mirror (no registry needed), with a user ctruser (uid 1000) in
# its /etc/passwd and copies of the host's sleep and tail under /opt/runtally, imported into
# podman's rootful storage. Prints "image NAME" and "root DIR"; on failure one line saying why,
# on standard error, and exit 1. Needs root.
#
# Settings: RUNTALLY_TEST_IMAGE_DIR (where roots are kept: /var/tmp/runtally-test-image).
set -euo pipefail

base=${RUNTALLY_TEST_IMAGE_DIR:-/var/tmp/runtally-test-image}
fail() {
  echo "container_image: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root to build the image"
for tool in mmdebstrap podman sha256sum flock; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/bootstrap installs it)"
done

# A new version whenever the copies it holds would differ from the host's programs.
sum=$(cat /bin/sleep /bin/tail | sha256sum)
version="1-${sum:0:12}"
root="$base/$version/root"
image="localhost/runtally-test:$version"

mkdir -p "$base"
chmod 0755 "$base"
exec 9>"$base/.lock"
flock -w 600 9 || fail "another build of the image holds $base/.lock"

if [ ! -e "$base/$version/done" ]; then
  rm -rf "$base/$version"
  mkdir -p "$base/$version"
  log="$base/$version/mmdebstrap.log"
  work="$base/$version/root.new"
  # libstdc++6 for the JVM the Java case mounts in from the host.
  if ! mmdebstrap --variant=essential --include=libstdc++6 --quiet bookworm "$work" \
    >"$log" 2>&1; then
    fail "mmdebstrap could not make a Debian root (see $log): $(tail -n 1 "$log")"
  fi
  echo "ctruser:x:1000:1000::/home/ctruser:/bin/sh" >>"$work/etc/passwd"
  echo "ctruser:x:1000:" >>"$work/etc/group"
  mkdir -p "$work/opt/runtally"
  cp /bin/sleep /bin/tail "$work/opt/runtally/"
  mv "$work" "$root"
  touch "$base/$version/done"
fi

if ! podman image exists "$image" 2>/dev/null; then
  if ! out=$(tar -C "$root" -c . | podman import - "$image" 2>&1); then
    fail "podman import failed: $(echo "$out" | tail -n 1)"
  fi
fi

echo "image $image"
echo "root $root"
