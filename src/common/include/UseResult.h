#ifndef RUNTALLY_USERESULT_H
#define RUNTALLY_USERESULT_H

// common: the result codes (this file) and the trace logger (UseLogger.h),
// which every part uses. It may use the platform layer only.

// The result of every operation that can fail. Only main turns one into an
// exit status; exit statuses repeat, the names do not.
enum eUseResult {
  eUseOk = 0,
  eUseErrInternal,
  eUseErrMultipleMode,
  eUseErrWrongParams,
  eUseErrOutputFileWriting,
  eUseErrOutputFileReading,
  eUseCacheDirDontExist,
  eUseCacheFileSignaturesDontExist,
  eUseXmlFileUnableToRead,
  eUseXmlFileParsingError,
  eUseXmlFileIllegalOption,
  eUseXmlFileInvalidAttribute,
  eUseXmlFileEmptyElement,
  eUseSerializeUnknownVersion,
  eUseSerializeUnableToOpenFile,
  eUseSerializeUnableToCloseFile,
  eUseReportUnableToOpenFile,
  eUseUnableToDeleteFile,
  eUseSkippingProcess,
  eUsePrerequisiteFail,
};

// The enumerator's name; the empty text outside the table.
char const* GetResultTextCode(int code);
// The exit status; 8 outside the table.
int GetResultIntCode(int code);
int GetResultCodeCount();

#endif
