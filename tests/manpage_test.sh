#!/usr/bin/env bash
# The manual page renders without warnings, lists every result code, breaks no key or path
# across lines and shows what an administrator pastes.
set -euo pipefail
page=$1
warnings=$(groff -ww -z -t -man "$page" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
if command -v man >/dev/null; then
  out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || { echo "$out"; exit 1; }
fi
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null || groff -t -man -Tutf8 "$page")
for code in eUseOk eUseErrInternal eUseErrMultipleMode eUseErrWrongParams eUseErrOutputFileWriting \
            eUseErrOutputFileReading eUseCacheDirDontExist eUseCacheFileSignaturesDontExist \
            eUseXmlFileUnableToRead eUseXmlFileParsingError eUseXmlFileIllegalOption \
            eUseXmlFileInvalidAttribute eUseXmlFileEmptyElement eUseSerializeUnknownVersion \
            eUseSerializeUnableToOpenFile eUseSerializeUnableToCloseFile eUseReportUnableToOpenFile \
            eUseUnableToDeleteFile eUseSkippingProcess eUsePrerequisiteFail; do
  grep -q "$code" <<<"$text" || { echo "manual page lacks $code"; exit 1; }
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
for pasted in "| '??'" "systemctl enable --now runtally-snapshot@ID.timer" "rm -r /var/lib/runtally"; do
  grep -qF -- "$pasted" <<<"$text" || { echo "manual page lacks: $pasted"; exit 1; }
done
echo "manual page ok"
