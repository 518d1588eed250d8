/*
 * Checks what CUseLogger hands to the object behind getZoLogUse(), and how its percent doubling
 * behaves in a buffer of fixed size. The fixture installs an observer there, so the entry made by
 * a logger's constructor, its messages and the exit made by its destructor land in m_calls in that
 * order. The logging tests therefore end the logger's scope before they read the vector. The
 * NormalizeStrBuf tests go around the observer and call the helper directly.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "UseLogger.h"
#include "ZoLogWrapper.h"

struct CUseLoggerTestAccess {
  static char* normalize(char* buffer, unsigned size) {
    return CUseLogger::normalizeStrBuf(buffer, size);
  }
};

namespace {

// Owns copies of the callback's C strings, so a record stays readable after the callback has
// returned.
struct Call {
  std::string kind;
  int line;
  std::string file;
  std::string function;
  std::string text;
};

// Records what reaches the library.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    getZoLogUse()->setObserver([this](char const* kind, int line, char const* file,
                                      char const* function, char const* text) {
      // Building a std::string from a null pointer is undefined, so this relies on text arriving
      // for entry and exit too, as "".
      m_calls.push_back({kind, line, file, function, text});
    });
  }
  // The observer captures this, so it has to go before the fixture is destroyed.
  void TearDown() override { getZoLogUse()->setObserver(nullptr); }
  std::vector<Call> m_calls;
};

TEST_F(LoggerTest, EntryMessagesAndExitCarryTheirLines) {
  {
    CUseLogger log(10, "src/x.cpp", "CUseX::Y");
    log.traceMID(12, "plain %s", "text");
    log.traceMIN(13, "n=%d", 7);
    log.traceMAX(14, "%s", "");
  }
  // Entry, three messages and exit. ASSERT stops the test here because the indexes below would run
  // past a shorter vector.
  ASSERT_EQ(m_calls.size(), 5u);
  EXPECT_EQ(m_calls[0].kind, "entry");
  EXPECT_EQ(m_calls[0].line, 10);
  EXPECT_EQ(m_calls[0].text, "");
  EXPECT_EQ(m_calls[1].kind, "MID");
  EXPECT_EQ(m_calls[1].line, 12);
  EXPECT_EQ(m_calls[1].file, "src/x.cpp");
  EXPECT_EQ(m_calls[1].function, "CUseX::Y");
  EXPECT_EQ(m_calls[1].text, "plain text");
  EXPECT_EQ(m_calls[2].kind, "MIN");
  EXPECT_EQ(m_calls[2].text, "n=7");
  EXPECT_EQ(m_calls[3].text, "");  // an empty message still reaches the library
  EXPECT_EQ(m_calls[4].kind, "exit");
  EXPECT_EQ(m_calls[4].line, 10);  // the declaration's line
  EXPECT_EQ(m_calls[4].text, "");
}

TEST_F(LoggerTest, EntryWithFormatIsNormalised) {
  { CUseLogger log(5, "f.cpp", "F", "val='%s'", "50%"); }
  ASSERT_EQ(m_calls.size(), 2u);
  // The argument's '%' arrives doubled in the entry text: "50%" becomes "50%%".
  EXPECT_EQ(m_calls[0].text, "val='50%%'");
}

TEST_F(LoggerTest, ExitIsTracedWhileAnExceptionUnwinds) {
  try {
    CUseLogger log(20, "f.cpp", "Thrower");
    // Unwinding destroys log before the handler is entered, so the exit is already recorded when
    // the checks run.
    throw std::runtime_error("x");
  } catch (std::exception const&) {
  }
  ASSERT_EQ(m_calls.size(), 2u);
  EXPECT_EQ(m_calls[1].kind, "exit");
  EXPECT_EQ(m_calls[1].function, "Thrower");
}

TEST_F(LoggerTest, LongMessagesAreCutAt1535Bytes) {
  std::string big(2000, 'x');
  {
    CUseLogger log(1, "f.cpp", "F");
    log.traceMAX(2, "%s", big.c_str());
    std::string percents(1535, '%');
    log.traceMAX(3, "%s", percents.c_str());
  }
  EXPECT_EQ(m_calls[1].text, std::string(1535, 'x'));
  EXPECT_EQ(m_calls[2].text, std::string(1535, '%'));
}

TEST(NormalizeStrBuf, DoublesEveryPercent) {
  struct {
    char const* in;
    char const* out;
  } const cases[] = {
      {"no percent here", "no percent here"},
      {"50% done", "50%% done"},
      {"%%", "%%%%"},
      {"%", "%%"},
      {"", ""},
  };
  for (auto const& c : cases) {
    char buf[CUseLogger::kBufferSize] = {};
    std::snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_STREQ(CUseLoggerTestAccess::normalize(buf, sizeof buf), c.out);
  }
}

TEST(NormalizeStrBuf, CutsDoubledTextToTheBuffer) {
  // 1535 bytes with a '%' at the end: the doubling is cut between its two
  // characters, leaving one trailing '%'.
  char buf[CUseLogger::kBufferSize];
  std::string text(1534, 'a');
  text += '%';
  std::snprintf(buf, sizeof buf, "%s", text.c_str());
  char* out = CUseLoggerTestAccess::normalize(buf, sizeof buf);
  EXPECT_EQ(std::string(out), text);

  std::string allPercent(1535, '%');
  std::snprintf(buf, sizeof buf, "%s", allPercent.c_str());
  EXPECT_EQ(std::string(CUseLoggerTestAccess::normalize(buf, sizeof buf)), allPercent);

  // "a%b%c" would double to "a%%b%%c", seven characters; five fit before the NUL, so the second
  // pair is split and 'c' is lost.
  char small[6] = {'a', '%', 'b', '%', 'c', 'X'};  // not terminated: the last byte becomes NUL
  EXPECT_STREQ(CUseLoggerTestAccess::normalize(small, sizeof small), "a%%b%");
}

}  // namespace
