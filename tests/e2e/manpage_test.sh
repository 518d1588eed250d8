#!/usr/bin/env bash
# A manual page renders without warnings, breaks no key or path across lines, and holds every
# text given after it (result codes, options, what an administrator pastes):
#   manpage_test.sh PAGE TEXT...
set -euo pipefail
page=$1
shift
warnings=$(groff -ww -z -t -man "$page" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
if command -v man >/dev/null; then
  out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || { echo "$out"; exit 1; }
fi
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null || groff -t -man -Tutf8 "$page")
for wanted in "$@"; do
  grep -qF -- "$wanted" <<<"$text" || { echo "manual page lacks: $wanted"; exit 1; }
done
# Keys, paths and the other words set in bold or italic never break across lines, at any width:
# the page marks them \% (no hyphenation). Hyphenation breaks are marked "~" here; in bold or
# italic text the renderer overstrikes the mark, "~\b~" or "_\b~".
broken=""
for width in $(seq 40 2 120); do
  rendered=$({ echo '.shc ~'; cat "$page"; } | GROFF_NO_SGR=1 groff -t -man -Tutf8 -P-c -rLL="${width}n" 2>/dev/null)
  while IFS= read -r line; do
    word=${line##* }
    plain=$(sed 's/.\x08//g' <<<"$word")
    if [[ $word == *$'\b~' || $plain == *[./_@]*~ ]]; then broken+="width $width: $plain"$'\n'; fi
  done < <(grep -a "~$" <<<"$rendered")
done
[ -z "$broken" ] || { printf 'a key or path breaks across lines:\n%s' "$broken"; exit 1; }
echo "manual page ok"
