/*
 * Checks the parsing of key and value lines and the lookup of settings through VexCfg. The VexCfg
 * cases point RUNTALLY_CONFIG at a file, initialize and then ask for keys; the fixture puts the
 * variable back afterwards, because the environment is shared by all tests in the process.
 */
#include "Properties.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "TestUtil.h"
#include "VexCfg.h"

namespace {

TEST(Properties, ParsesKeysCommentsAndBlanks) {
  Properties p = parseProperties(
      "# comment\n"
      "  ! another = comment\n"
      "a=1\n"
      "  b  =  two words  \r\n"
      "no separator line\n"
      " = no key\n"
      "empty =\n"
      "a = 3\n"
      "url = x=y\n");
  // a, b, empty and url remain: the second a replaces the first, and lines lacking a separator or
  // a key are dropped.
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(p["a"], "3");  // later lines win
  EXPECT_EQ(p["b"], "two words");
  EXPECT_EQ(p["empty"], "");
  // The first equals sign separates, so later ones belong to the value.
  EXPECT_EQ(p["url"], "x=y");
}

TEST(Properties, GarbledOrMissingFileGivesNoKeys) {
  Properties p;
  EXPECT_FALSE(loadProperties("/nonexistent/runtally.properties", p));
  // The explicit length keeps the text from ending at its leading zero byte.
  EXPECT_TRUE(parseProperties(std::string("\x00\xff\xfe garbage\n\n\n", 14)).empty());
}

class VexCfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char const* old = std::getenv("RUNTALLY_CONFIG");
    if (old != nullptr) m_old = old, m_hadOld = true;
  }
  void TearDown() override {
    if (m_hadOld)
      setenv("RUNTALLY_CONFIG", m_old.c_str(), 1);
    else
      unsetenv("RUNTALLY_CONFIG");
    VexCfg::cleanup();
  }
  std::string m_old;
  bool m_hadOld = false;
};

TEST_F(VexCfgTest, ReadsTheFileNamedByTheEnvironment) {
  testutil::TempDir tmp;
  testutil::writeFile(tmp.file("r.properties"), "runtally.cache_dir = /var/x/\nempty =\n");
  setenv("RUNTALLY_CONFIG", tmp.file("r.properties").c_str(), 1);
  VexCfg::initialize("runtally");
  EXPECT_STREQ(static_cast<char const*>(VexCfg::getKey(String("runtally.cache_dir"))), "/var/x/");
  EXPECT_STREQ(static_cast<char const*>(VexCfg::getKey(String("missing"))), "");
  EXPECT_STREQ(static_cast<char const*>(VexCfg::getKey(String("missing"), L"/tmp/")), "/tmp/");
  // A key present with an empty value falls back to the default like a missing one.
  EXPECT_STREQ(static_cast<char const*>(VexCfg::getKey(String("empty"), L"/tmp/")), "/tmp/");
  // Without config_dir, the trace settings sit beside the settings file.
  EXPECT_EQ(std::string(VexCfg::getKey(String("config_dir"))), tmp.path());
}

TEST_F(VexCfgTest, MissingFileMeansNoKeys) {
  setenv("RUNTALLY_CONFIG", "/nonexistent/dir/runtally.properties", 1);
  VexCfg::initialize("runtally");
  EXPECT_STREQ(static_cast<char const*>(VexCfg::getKey(String("runtally.cputhreshold"))), "");
  EXPECT_STREQ(static_cast<char const*>(VexCfg::getKey(String("config_dir"))), "/nonexistent/dir");
}

}  // namespace
