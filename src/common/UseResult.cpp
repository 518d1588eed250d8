/*
 * Turns a result code into its name or its exit status by using the code as an index into two
 * parallel arrays.
 */
#include "UseResult.h"

namespace {
// A new enumerator needs this count raised and an entry at its position in both arrays; a missing
// status would be 0, the value of success.
constexpr int kCount = 20;

char const* const eUseResultStr[kCount] = {
    "eUseOk",
    "eUseErrInternal",
    "eUseErrMultipleMode",
    "eUseErrWrongParams",
    "eUseErrOutputFileWriting",
    "eUseErrOutputFileReading",
    "eUseCacheDirDontExist",
    "eUseCacheFileSignaturesDontExist",
    "eUseXmlFileUnableToRead",
    "eUseXmlFileParsingError",
    "eUseXmlFileIllegalOption",
    "eUseXmlFileInvalidAttribute",
    "eUseXmlFileEmptyElement",
    "eUseSerializeUnknownVersion",
    "eUseSerializeUnableToOpenFile",
    "eUseSerializeUnableToCloseFile",
    "eUseReportUnableToOpenFile",
    "eUseUnableToDeleteFile",
    "eUseSkippingProcess",
    "eUsePrerequisiteFail",
};

// Index 12, eUseXmlFileEmptyElement, gives 36.
int const eUseResultInt[kCount] = {0, 8, 1, 1, 4, 4, 51, 51, 5, 2, 53, 26, 36, 26, 18, 18, 18, 20, 8, 55};
}  // namespace

char const* GetResultTextCode(int code) {
  return code >= 0 && code < kCount ? eUseResultStr[code] : "";
}

int GetResultIntCode(int code) { return code >= 0 && code < kCount ? eUseResultInt[code] : 8; }

int GetResultCodeCount() { return kCount; }
