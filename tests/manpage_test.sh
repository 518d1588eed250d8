#!/usr/bin/env bash
# The manual page renders without warnings and lists every result code.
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
echo "manual page ok"
