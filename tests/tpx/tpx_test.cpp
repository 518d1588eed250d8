// The timed command pipe, on real commands run through /bin/sh.
#include "tpx.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void* Shell(char const* script, int limit) {
  return tpx_popen("sh", limit, "-c", script, static_cast<char const*>(nullptr));
}

// Everything one handle gave until its first -1.
struct Drained {
  std::vector<std::string> pieces;
  std::string codes;    // '1', '0' (a run of zeros counts once) and 'E' for -1
  double seconds = -1;  // from `start` to the first -1
  bool ended = false;
};

Drained Drain(void* h, int size, Clock::time_point start, double timeout = 15) {
  Drained d;
  std::vector<char> buf(size);
  while (SecondsSince(start) < timeout) {
    int rc = tpx_pgets(buf.data(), size, h);
    if (rc == 1) {
      d.pieces.push_back(buf.data());
      d.codes += '1';
    } else if (rc == 0) {
      if (d.codes.empty() || d.codes.back() != '0') d.codes += '0';
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      EXPECT_EQ(-1, rc);
      d.codes += 'E';
      d.seconds = SecondsSince(start);
      d.ended = true;
      break;
    }
  }
  return d;
}

// Reads pieces until one arrives (the first line of a script that echoes $$).
std::string NextPiece(void* h) {
  char buf[256];
  for (auto start = Clock::now(); SecondsSince(start) < 10;) {
    int rc = tpx_pgets(buf, sizeof buf, h);
    if (rc == 1) return buf;
    if (rc == -1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "no piece arrived";
  return "";
}

pid_t PidPiece(void* h) { return std::stoi(NextPiece(h)); }

// The state letter from /proc/PID/stat, or 0 when there is no such process.
char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Not a child of this process any more: reaped, neither running nor a zombie.
bool Reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

bool WaitUntil(double seconds, bool (*done)(pid_t), pid_t pid) {
  for (auto start = Clock::now(); SecondsSince(start) < seconds;) {
    if (done(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done(pid);
}

bool Dead(pid_t pid) {
  char state = ProcState(pid);
  return state == 0 || state == 'Z';
}

TEST(TpxPipe, ThreeLinesThenEnd) {
  auto start = Clock::now();
  void* h = Shell("echo one; echo two; echo three", 5);
  ASSERT_NE(nullptr, h);
  Drained d = Drain(h, 64, start);
  EXPECT_EQ((std::vector<std::string>{"one\n", "two\n", "three\n"}), d.pieces);
  // Lines while they come, one 0 for noticing the exit (or zeros while it ends), then -1.
  std::string shape = d.codes;
  shape.erase(std::remove(shape.begin(), shape.end(), '0'), shape.end());
  EXPECT_EQ("111E", shape);
  EXPECT_EQ("0E", d.codes.substr(d.codes.size() - 2));
  char buf[64];
  for (int i = 0; i < 5; ++i) EXPECT_EQ(-1, tpx_pgets(buf, sizeof buf, h));
  tpx_pclose(h);
}

// A line cut into pieces of max bytes, the last one ending it.
std::vector<std::string> Pieces(std::string const& line, size_t max) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < line.size(); at += max) pieces.push_back(line.substr(at, max));
  return pieces;
}

// The handle's own buffer (4096 bytes to begin with) and the way the line
// reaches the pipe (two writes with a pause between) must not cut a piece.
TEST(TpxPipe, LongLineInPiecesOfSizeLessTwo) {
  struct Case {
    int length;
    int size;
  } const cases[] = {
      {25, 10},     {25, 3},      {25, 27},     {25, 28},  // 27: the line feed alone does not fit
      {6000, 8192}, {6000, 6003}, {6000, 6002}, {6000, 100},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, size " << c.size);
    std::string script = "x() { head -c $1 /dev/zero | tr '\\0' x; }; x " +
                         std::to_string(c.length / 2) + "; sleep 0.2; x " +
                         std::to_string(c.length - c.length / 2) + "; echo; echo next";
    void* h = Shell(script.c_str(), 5);
    ASSERT_NE(nullptr, h);
    // Guard bytes after the buffer show that no call writes past size.
    std::vector<char> buf(c.size + 16, '#');
    std::vector<std::string> got;
    int rc;
    for (auto start = Clock::now(); (rc = tpx_pgets(buf.data(), c.size, h)) != -1;) {
      if (rc == 1) got.push_back(buf.data());
      if (rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(std::string(16, '#'), std::string(buf.data() + c.size, 16));
      ASSERT_LT(SecondsSince(start), 10);
    }
    std::vector<std::string> want = Pieces(std::string(c.length, 'x') + "\n", c.size - 2);
    for (std::string const& piece : Pieces("next\n", c.size - 2)) want.push_back(piece);
    EXPECT_EQ(want, got);
    tpx_pclose(h);
  }
}

// Ten thousand bytes in a thousand writes, read with a buffer that holds them all.
TEST(TpxPipe, LineLongerThanAnyBufferArrivesWhole) {
  void* h = Shell("i=0; while [ $i -lt 1000 ]; do printf 0123456789; i=$((i+1)); done; echo", 10);
  ASSERT_NE(nullptr, h);
  Drained d = Drain(h, 100000, Clock::now());
  ASSERT_TRUE(d.ended);
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "0123456789";
  EXPECT_EQ(std::vector<std::string>{want + "\n"}, d.pieces);
  tpx_pclose(h);
}

// A line is handed over once it is whole, however slowly it is written, and a
// last line without a line feed once the output is over.
TEST(TpxPipe, PartlyWrittenLinesAreHeldUntilTheyEnd) {
  struct Case {
    char const* script;
    std::vector<std::string> pieces;
  } const cases[] = {
      {"printf ab; sleep 1; printf 'c\\n'", {"abc\n"}},
      {"printf ab; sleep 0.75; printf cd; sleep 0.75; printf 'ef\\n'; echo g", {"abcdef\n", "g\n"}},
      {"printf 'a\\nlast'", {"a\n", "last"}},
      {"echo a; printf b; sleep 0.5; printf c", {"a\n", "bc"}},
      // The child has ended but a grandchild keeps the pipe open.
      {"sleep 2 & printf tail", {"tail"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.script);
    auto start = Clock::now();
    void* h = Shell(c.script, 5);
    ASSERT_NE(nullptr, h);
    Drained d = Drain(h, 64, start);
    EXPECT_EQ(c.pieces, d.pieces);
    EXPECT_TRUE(d.ended);
    EXPECT_LT(d.seconds, 5.0);  // its own end, not the limit
    tpx_pclose(h);
  }
}

TEST(TpxPipe, BadBufferOrSizeDeliversNothingAndTheLimitStillKills) {
  auto start = Clock::now();
  void* h = Shell("echo hi; exec sleep 30", 1);
  ASSERT_NE(nullptr, h);
  char buf[8];
  // One byte taken leaves the rest of the line in the handle.
  for (int rc = 0; rc == 0 && SecondsSince(start) < 10;) rc = tpx_pgets(buf, 3, h);
  ASSERT_STREQ("h", buf);
  for (int size : {2, 1, 0, -1}) {
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(0, tpx_pgets(buf, size, h)) << size;
    EXPECT_EQ(std::string(sizeof buf, '#'), std::string(buf, sizeof buf)) << size;
  }
  EXPECT_EQ(0, tpx_pgets(nullptr, 8, h));
  EXPECT_EQ("i\n", NextPiece(h));  // nothing was consumed by those calls
  int rc = 0;
  while (rc == 0 && SecondsSince(start) < 10) {
    rc = tpx_pgets(nullptr, 0, h);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(-1, rc);
  EXPECT_GT(SecondsSince(start), 1.0);
  tpx_pclose(h);
}

TEST(TpxPipe, CommandThatCannotBeFound) {
  for (char const* command : {"/nonexistent/tpx-missing", "tpx-missing-command-4e7d1c"}) {
    SCOPED_TRACE(command);
    void* h = tpx_popen(command, 5, "arg", static_cast<char const*>(nullptr));
    ASSERT_NE(nullptr, h);
    Drained d = Drain(h, 64, Clock::now());
    EXPECT_TRUE(d.ended);
    EXPECT_TRUE(d.pieces.empty());
    EXPECT_LT(d.seconds, 5.0);  // its exit ended it, not the limit
    tpx_pclose(h);
  }
}

TEST(TpxPipe, ArgumentVectorHoldsFourteen) {
  void* h = tpx_popen("echo", 0, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12",
                      "13", "14", static_cast<char const*>(nullptr));
  ASSERT_NE(nullptr, h);
  Drained d = Drain(h, 64, Clock::now());
  EXPECT_EQ(std::vector<std::string>{"1 2 3 4 5 6 7 8 9 10 11 12 13 14\n"}, d.pieces);
  tpx_pclose(h);
  EXPECT_EQ(nullptr, tpx_popen("echo", 0, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11",
                               "12", "13", "14", "15", static_cast<char const*>(nullptr)));
  EXPECT_EQ(nullptr, tpx_popen(nullptr, 0, static_cast<char const*>(nullptr)));
}

TEST(TpxPipe, NullHandle) {
  char buf[8] = "#######";
  EXPECT_EQ(0, tpx_pgets(buf, sizeof buf, nullptr));
  EXPECT_STREQ("#######", buf);
  tpx_pclose(nullptr);
}

class TpxNoLimit : public ::testing::TestWithParam<int> {};

// A limit of 0 (or less) read as a limit would kill within the first second.
TEST_P(TpxNoLimit, IsNeverKilled) {
  void* h = Shell("sleep 1.5; echo done", GetParam());
  ASSERT_NE(nullptr, h);
  Drained d = Drain(h, 64, Clock::now());
  EXPECT_EQ(std::vector<std::string>{"done\n"}, d.pieces);
  tpx_pclose(h);
}

INSTANTIATE_TEST_SUITE_P(Limits, TpxNoLimit, ::testing::Values(0, -1));

class TpxLimit : public ::testing::TestWithParam<int> {};

TEST_P(TpxLimit, KillsAtTheLimitNotBeforeAndReaps) {
  int const limit = GetParam();
  auto start = Clock::now();
  void* h = Shell("echo $$; sleep 0.5; echo half; exec sleep 30", limit);
  ASSERT_NE(nullptr, h);
  pid_t pid = PidPiece(h);
  Drained d = Drain(h, 64, start);
  EXPECT_EQ(std::vector<std::string>{"half\n"}, d.pieces);
  ASSERT_TRUE(d.ended);
  EXPECT_GT(d.seconds, limit);
  EXPECT_LT(d.seconds, limit + 6.0);
  tpx_pclose(h);  // right after the kill: the child may not have died yet
  EXPECT_TRUE(Reaped(pid));
}

INSTANTIATE_TEST_SUITE_P(Limits, TpxLimit, ::testing::Values(1, 2));

// Lines written before the child stalls are delivered; the part of a line it
// holds when its limit is reached does not stop the kill, and is never handed
// over, not even once the pipe has reached its end. A grandchild is there to
// show that the whole group goes.
TEST(TpxPipe, StalledChildIsKilledWithItsPartLine) {
  struct Case {
    char const* script;
    int size;
    std::vector<std::string> pieces;
  } const cases[] = {
      {"printf part; wait", 64, {}},
      {"printf 'a\\nb\\n'; wait", 64, {"a\n", "b\n"}},
      {"printf 'a\\nrest'; wait", 64, {"a\n"}},
      {"head -c 5000 /dev/zero | tr '\\0' x; wait", 8192, {}},  // more than the first buffer
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.script);
    auto start = Clock::now();
    void* h = Shell(("sleep 30 & echo $$ $!; " + std::string(c.script)).c_str(), 1);
    ASSERT_NE(nullptr, h);
    std::string pids = NextPiece(h);
    pid_t child = 0, grandchild = 0;
    ASSERT_EQ(2, sscanf(pids.c_str(), "%d %d", &child, &grandchild)) << pids;
    Drained d = Drain(h, c.size, start);
    EXPECT_EQ(c.pieces, d.pieces);
    ASSERT_TRUE(d.ended);
    EXPECT_GT(d.seconds, 1.0);
    EXPECT_LT(d.seconds, 6.0);  // long before the command's own end
    std::vector<char> buf(c.size);
    for (int i = 0; i < 50; ++i) {
      ASSERT_NE(1, tpx_pgets(buf.data(), c.size, h)) << buf.data();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    tpx_pclose(h);
    EXPECT_TRUE(Reaped(child));
    EXPECT_TRUE(WaitUntil(5, Dead, grandchild)) << ProcState(grandchild);
  }
}

TEST(TpxPipe, LimitKillsTheWholeGroup) {
  void* h = Shell("sleep 30 & echo $!; wait", 1);
  ASSERT_NE(nullptr, h);
  pid_t grandchild = PidPiece(h);
  Drained d = Drain(h, 64, Clock::now());
  EXPECT_TRUE(d.ended);
  tpx_pclose(h);
  EXPECT_TRUE(WaitUntil(5, Dead, grandchild)) << ProcState(grandchild);
}

TEST(TpxPipe, StandardErrorIsDevNull) {
  void* h = Shell("readlink /proc/self/fd/2; echo err >&2; echo ok", 5);
  ASSERT_NE(nullptr, h);
  Drained d = Drain(h, 64, Clock::now());
  EXPECT_EQ((std::vector<std::string>{"/dev/null\n", "ok\n"}), d.pieces);
  tpx_pclose(h);
}

// With descriptor 0 free in the caller, the child's input pipe end already is
// 0, and dup2 onto itself would leave it close-on-exec.
TEST(TpxPipe, CallerWithoutStandardInput) {
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  void* h = Shell("readlink /proc/self/fd/0 | cut -c1-5", 5);
  dup2(saved, 0);
  close(saved);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(std::vector<std::string>{"pipe:\n"}, Drain(h, 64, Clock::now()).pieces);
  tpx_pclose(h);
}

// If the second child inherited the first handle's pipe ends, the first
// child would not see the end of its input while the second one runs.
TEST(TpxPipe, TwoHandlesAtOnce) {
  void* a = Shell("echo $$; exec cat", 0);
  ASSERT_NE(nullptr, a);
  void* b = Shell("echo $$; echo b; exec sleep 10", 0);
  ASSERT_NE(nullptr, b);
  pid_t pidB = PidPiece(b);
  pid_t pidA = PidPiece(a);
  EXPECT_EQ("b\n", NextPiece(b));
  char buf[16];
  EXPECT_EQ(0, tpx_pgets(buf, sizeof buf, a));

  tpx_pclose(a);  // cat sees the end of its input and exits
  int status = -1;
  bool ended = false;
  for (auto start = Clock::now(); !ended && SecondsSince(start) < 5;) {
    ended = waitpid(pidA, &status, WNOHANG) == pidA;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A child still running at close is neither waited for nor signalled.
  tpx_pclose(b);
  EXPECT_EQ(0, waitpid(pidB, &status, WNOHANG));
  ASSERT_EQ(0, kill(pidB, SIGTERM));
  ASSERT_EQ(pidB, waitpid(pidB, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(TpxPipe, NoZombieAfterClose) {
  // Read to the end.
  void* h = Shell("echo $$", 5);
  ASSERT_NE(nullptr, h);
  pid_t pid = PidPiece(h);
  EXPECT_TRUE(Drain(h, 64, Clock::now()).ended);
  tpx_pclose(h);
  EXPECT_TRUE(Reaped(pid));

  // Ended, but closed before tpx_pgets noticed.
  h = Shell("echo $$", 5);
  ASSERT_NE(nullptr, h);
  pid = PidPiece(h);
  EXPECT_TRUE(WaitUntil(
      5, [](pid_t p) { return ProcState(p) == 'Z'; }, pid));
  tpx_pclose(h);
  EXPECT_TRUE(Reaped(pid));
}

}  // namespace
