#!/usr/bin/env bash
# runtally-watch's manual page renders without warnings and documents its options and settings.
set -euo pipefail
page=$1
warnings=$(groff -ww -z -t -man "$page" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
if command -v man >/dev/null; then
  out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || { echo "$out"; exit 1; }
fi
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null || groff -t -man -Tutf8 "$page")
for word in -id -every -flush SIGTERM RUNTALLY_CONFIG RUNTALLY_WATCH_RECEIVE_BUFFER \
            eUsePrerequisiteFail runtally-watch@.service "runtally(1)"; do
  grep -qF -- "$word" <<<"$text" || { echo "manual page lacks $word"; exit 1; }
done
echo "manual page ok"
