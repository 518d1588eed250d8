// The command line of the built program: help, listing, usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

char const kUsage[] =
    "\n"
    "Usage:\n"
    "\n"
    "  runtally setup    -id <expoliter_id> -i <input>\n"
    "  runtally snapshot -id <expoliter_id>\n"
    "  runtally report   -id <expoliter_id> [-o <output>] [-zip]\n"
    "  runtally clean    -id <expoliter_id>\n"
    "\nwhere:\n"
    "    -id <expoliter_id>   [required] specifies the id of expoilter\n"
    "\n"
    "    -o <output>          specifies the name of the output file\n"
    "\n"
    "    -i <input>           specifies the name of the configuration file;\n"
    "                         it must comply with the vexcli.xsd schema definition\n"
    "\n"
    "    -zip                 compress output file\n"
    "\n"
    "\n";

TEST(Cli, HelpWordsPrintUsageOnStandardOutput) {
  testutil::Runtally rt;
  std::vector<std::vector<std::string>> const lines = {
      {"h"},         {"-h"}, {"/h"}, {"\\h"},
      {"?"},         {"-?"}, {"/?"}, {"snapshot", "-id", "x", "-h"},  // after accepted arguments
      {"--h", "-h"},                                                  // "--h" is ignored, then help
  };
  for (auto const& args : lines) {
    auto r = rt.run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, kUsage) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST(Cli, CodeListing) {
  testutil::Runtally rt;
  auto r = rt.run({"??"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string expected = "\n";
  char const* names[] = {"eUseOk",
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
                         "eUsePrerequisiteFail"};
  for (int i = 0; i < 20; ++i) expected += "Code " + std::to_string(i) + " - " + names[i] + "\n";
  expected += "\n";
  EXPECT_EQ(r.out, expected);
}

TEST(Cli, UsageErrorsExitOneOnStandardError) {
  testutil::Runtally rt;
  std::vector<std::vector<std::string>> const lines = {
      {},
      {"snapshot"},                                  // no id
      {"-id", "x"},                                  // no mode
      {"setup", "report", "-id", "x"},               // a second mode
      {"setup", "setup", "-id", "x"},                // the same mode twice
      {"snapshot", "-id"},                           // id without a value
      {"report", "-id", "x", "-o"},                  // o without a value
      {"snapshot", "-id", "x", "-id", "y"},          // a second id
      {"report", "-id", "x", "-i", "a", "-o", "b"},  // i and o set one path
      {"report", "-id", "x", "-zip"},                // zip needs a file
      {"setup", "-id", "x"},                         // setup needs its input
      {"clean", "-id", "a/b"},                       // an id that is a path
      {"clean", "-id", ".."},
      {"clean", "-id", ""},
      {"setup", "setup", "-h"},  // the earlier error decides
      {"-"},                     // empty after stripping
  };
  for (auto const& args : lines) {
    auto r = rt.run(args);
    std::string shown = args.empty() ? "(none)" : args[0] + " ...";
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, kUsage) << shown;
  }
}

TEST(Cli, ValuesAreTakenAsTyped) {
  testutil::Runtally rt;
  // "-zip" after "id" is the id, and the mode word after it is still a mode:
  // a clean of an exploiter with no cache directory succeeds.
  auto r = rt.run({"-id", "-zip", "clean"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(rt.trace().find("val='-zip'"), std::string::npos);
  // Unknown and doubled-dash arguments are ignored.
  r = rt.run({"clean", "--id", "whatever", "-id", "y", "extra"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Cli, TraceShowsTheParametersAndTheirPercentSigns) {
  testutil::Runtally rt;
  auto r = rt.run({"clean", "-id", "100%done"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string t = rt.trace();
  EXPECT_NE(t.find("main(): param1 = clean\n"), std::string::npos) << t;
  EXPECT_NE(t.find("main(): param2 = -id\n"), std::string::npos) << t;
  // The value after "id" is consumed, not read as a parameter of its own.
  EXPECT_EQ(t.find("param3"), std::string::npos) << t;
  EXPECT_NE(t.find(">CUseScanner::SetExploiter: val='100%done'\n"), std::string::npos) << t;
  EXPECT_NE(t.find("main(): start process\n"), std::string::npos) << t;
}

TEST(Cli, FailedRunSaysWhyOnStandardError) {
  testutil::Runtally rt({}, "OFF");  // the line says why also with tracing off
  auto r = rt.run({"snapshot", "-id", "nobody-set-me-up"});
  EXPECT_EQ(r.status, 51);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "runtally: snapshot failed: eUseCacheDirDontExist (exit 51): Cache directory doesn't "
            "exist\n");
}

TEST(Cli, MissingSettingsFileChangesOnlyTheSettings) {
  auto r = testutil::run({testutil::runtallyBinary(), "??"},
                         {{"RUNTALLY_CONFIG", "/nonexistent/runtally.properties"}});
  EXPECT_EQ(r.status, 0);
  testutil::TempDir tmp;
  testutil::writeFile(tmp.file("garbled.properties"), std::string("\x00\xff==\n=\n", 7));
  r = testutil::run({testutil::runtallyBinary(), "clean", "-id", "garbled-config-test"},
                    {{"RUNTALLY_CONFIG", tmp.file("garbled.properties")}});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
