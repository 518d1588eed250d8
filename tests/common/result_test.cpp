/*
 * Pins the table that turns result codes 0 to 19 into names and exit codes, and the fallback for
 * numbers outside it.
 */
#include <gtest/gtest.h>

#include "UseResult.h"

namespace {

TEST(Result, TableNamesAndExitCodes) {
  // Exit codes repeat (6 and 7 both give 51), so an exit code alone does not identify the result.
  struct {
    int code;
    char const* name;
    int exit;
  } const table[] = {
      {0, "eUseOk", 0},
      {1, "eUseErrInternal", 8},
      {2, "eUseErrMultipleMode", 1},
      {3, "eUseErrWrongParams", 1},
      {4, "eUseErrOutputFileWriting", 4},
      {5, "eUseErrOutputFileReading", 4},
      {6, "eUseCacheDirDontExist", 51},
      {7, "eUseCacheFileSignaturesDontExist", 51},
      {8, "eUseXmlFileUnableToRead", 5},
      {9, "eUseXmlFileParsingError", 2},
      {10, "eUseXmlFileIllegalOption", 53},
      {11, "eUseXmlFileInvalidAttribute", 26},
      {12, "eUseXmlFileEmptyElement", 36},
      {13, "eUseSerializeUnknownVersion", 26},
      {14, "eUseSerializeUnableToOpenFile", 18},
      {15, "eUseSerializeUnableToCloseFile", 18},
      {16, "eUseReportUnableToOpenFile", 18},
      {17, "eUseUnableToDeleteFile", 20},
      {18, "eUseSkippingProcess", 8},
      {19, "eUsePrerequisiteFail", 55},
  };
  // Fails when a code is added without a row here, which the loop alone would miss.
  ASSERT_EQ(GetResultCodeCount(), 20);
  for (auto const& row : table) {
    EXPECT_STREQ(GetResultTextCode(row.code), row.name);
    EXPECT_EQ(GetResultIntCode(row.code), row.exit) << row.name;
  }
  // -1 and 20 sit just outside the range. Their fallback 8 is also the exit code of codes 1 and
  // 18, so the empty name is what tells them apart.
  for (int outside : {-1, 20, 1000}) {
    EXPECT_STREQ(GetResultTextCode(outside), "");
    EXPECT_EQ(GetResultIntCode(outside), 8);
  }
}

}  // namespace
