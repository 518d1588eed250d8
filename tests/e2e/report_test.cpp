// Report mode through the built program: real processes, real files, the
// documents checked with xmllint against the installed schema and with gzip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ReportFixtures.h"
#include "TestUtil.h"

using fixtures::EndedFile;
using fixtures::Record;
using fixtures::ReportPids;
using fixtures::ReportRecords;
using fixtures::Schema;
using fixtures::SchemaErrors;
using fixtures::UsageFile;
using testutil::readFile;
using testutil::RunResult;
using testutil::writeFile;

namespace {

// The text of an XPath expression over a document, as xmllint reads it.
std::string XPath(std::string const& doc, std::string const& expr) {
  testutil::TempDir tmp;
  writeFile(tmp.file("doc.xml"), doc);
  RunResult r = testutil::run({"/usr/bin/xmllint", "--xpath", expr, tmp.file("doc.xml")});
  EXPECT_EQ(r.status, 0) << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::string Gunzip(std::string const& path) {
  RunResult r = testutil::run({"/usr/bin/gzip", "-dc", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string ToUtf8(std::wstring const& text) {
  std::string out;
  for (wchar_t w : text) {
    unsigned c = static_cast<unsigned>(w);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Runs the program with `outFd` as its standard output (-1: closed), calls
// `meanwhile` and returns the exit status (128 + signal when killed).
int RunWithStdout(testutil::Runtally const& rt, std::vector<std::string> const& args, int outFd,
                  std::function<void()> const& meanwhile = {}) {
  std::vector<std::string> argv = {testutil::runtallyBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string env = "RUNTALLY_CONFIG=" + rt.configPath();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(devnull, 0);
    dup2(devnull, 2);
    if (outFd < 0) {
      close(1);
    } else {
      dup2(outFd, 1);
    }
    putenv(&env[0]);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(&a[0]);
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  if (meanwhile) meanwhile();
  int status = 0;
  // A run that hangs fails the test instead of blocking the suite.
  for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited == 6000) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One exploiter "x" whose cache files the tests write directly.
class ReportRun : public ::testing::Test {
 protected:
  void SetUp() override { MakeCacheDir(); }
  void MakeCacheDir() {
    mkdir(rt.cacheBase().c_str(), 0755);
    mkdir(rt.cacheDir("x").c_str(), 0755);
  }
  std::string CachePath(std::string const& name) const { return rt.cacheDir("x") + "/" + name; }
  void Seed(std::vector<Record> const& ended, std::vector<Record> const& open) {
    writeFile(CachePath("signatures.dat"), fixtures::SignaturesFile({{L"g", L"/p"}}));
    if (!ended.empty()) writeFile(CachePath("usageend.dat"), EndedFile(ended));
    if (!open.empty()) writeFile(CachePath("usage.dat"), UsageFile(open));
  }
  void SeedDefault() { Seed(kEnded, kOpen); }
  // The cache files by name, each as its size and a hash (short to print).
  std::map<std::string, std::string> Cache() const {
    std::map<std::string, std::string> files;
    for (char const* name : {"signatures.dat", "threshold.dat", "usage.dat", "usageend.dat"}) {
      if (!testutil::exists(CachePath(name))) continue;
      std::string bytes = readFile(CachePath(name));
      files[name] =
          std::to_string(bytes.size()) + "/" + std::to_string(std::hash<std::string>()(bytes));
    }
    return files;
  }
  std::string Out(std::string const& name) const { return rt.dir() + "/" + name; }

  std::vector<Record> const kEnded = {{30, L"g", L"u", L"/p", 1, 2}, {10, L"g", L"u", L"/p", 3, 4}};
  std::vector<Record> const kOpen = {{7, L"g", L"u", L"/p", 100, 160},
                                     {5, L"g", L"u", L"/p", 100, 170}};
  std::vector<std::string> const kAllPids = {"30", "10", "5", "7"};
  testutil::Runtally rt;
};

TEST_F(ReportRun, EveryOutputFormCarriesTheSameDocument) {
  SeedDefault();
  RunResult plain = rt.run({"report", "-id", "x"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(SchemaErrors(plain.out), "");
  EXPECT_EQ(ReportPids(plain.out), kAllPids);

  struct {
    std::vector<std::string> args;
    std::string file;  // empty: standard output
    bool gzip;
  } const cases[] = {
      {{"-o", "STDOUT", "-zip"}, "", false},
      {{"-o", "stdout"}, "", false},
      {{"-o", Out("report.xml")}, Out("report.xml"), false},
      {{"-zip", "-o", Out("report")}, Out("report"), true},
      {{"-o", Out("r.xml.gz"), "-zip"}, Out("r.xml.gz"), true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.args[1]);
    SeedDefault();
    std::vector<std::string> args = {"report", "-id", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = rt.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.file.empty()) {
      EXPECT_EQ(r.out, plain.out);
      continue;
    }
    EXPECT_EQ(r.out, "");
    if (c.gzip) {
      EXPECT_EQ(testutil::run({"/usr/bin/gzip", "-t", c.file}).status, 0);
      EXPECT_EQ(Gunzip(c.file), plain.out);
      EXPECT_FALSE(testutil::exists(c.file + ".gz"));
    } else {
      EXPECT_EQ(readFile(c.file), plain.out);
    }
  }
}

TEST_F(ReportRun, HostileTextStaysWellFormedAndReadsBack) {
  std::wstring const hostile =
      L"a&b<c>d\"e'f\ng\th\rI\x01J\x1f\x7fK\xDCFFL\xFC\x65E5\x1F600\xFFFE!";
  // What a reader gets: the characters XML cannot carry become U+FFFD.
  std::wstring const readable =
      L"a&b<c>d\"e'f\ng\th\rI\xFFFDJ\xFFFD\x7fK\xFFFDL\xFC\x65E5\x1F600\xFFFD!";
  Seed({{1, hostile, L"u", hostile, 1, 2}}, {{2, L"g", hostile, L"/p", 3, 4}});
  RunResult r = rt.run({"report", "-id", "x", "-o", Out("r.xml")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string doc = readFile(Out("r.xml"));
  EXPECT_EQ(SchemaErrors(doc), "");
  EXPECT_EQ(ReportRecords(doc).size(), 2u);
  EXPECT_EQ(XPath(doc, "string(/UseRecords/UseRecord[1]/@guid)"), ToUtf8(readable));
  EXPECT_EQ(XPath(doc, "string(/UseRecords/UseRecord[1]/@Path)"), ToUtf8(readable));
  EXPECT_EQ(XPath(doc, "string(/UseRecords/UseRecord[2]/@User)"), ToUtf8(readable));
}

// A failed report changes nothing: the next report delivers the same records.
TEST_F(ReportRun, FailedReportsLeaveTheCacheForTheNextOne) {
  struct {
    char const* name;
    std::vector<std::string> args;
    int status;
    char const* code;
    std::string out;
  } const cases[] = {
      {"missing directory",
       {"-o", Out("missing/r.xml")},
       18,
       "eUseReportUnableToOpenFile",
       "</UseRecords>\n"},
      {"missing directory, zip",
       {"-zip", "-o", Out("missing/r")},
       18,
       "eUseReportUnableToOpenFile",
       "</UseRecords>\n"},
      {"full device", {"-o", "/dev/full"}, 4, "eUseErrOutputFileWriting", ""},
      {"full device, zip", {"-o", "/dev/full", "-zip"}, 4, "eUseErrOutputFileWriting", ""},
      {"output is a directory",
       {"-o", rt.dir()},
       18,
       "eUseReportUnableToOpenFile",
       "</UseRecords>\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::removeTree(rt.cacheDir("x"));
    MakeCacheDir();
    SeedDefault();
    auto const before = Cache();
    std::vector<std::string> args = {"report", "-id", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = rt.run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.code), std::string::npos) << r.err;
    EXPECT_EQ(Cache(), before);
    RunResult next = rt.run({"report", "-id", "x"});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(SchemaErrors(next.out), "");
    EXPECT_EQ(ReportPids(next.out), kAllPids);
  }
}

TEST_F(ReportRun, NothingIsWrittenWithoutSignatures) {
  Seed(kEnded, kOpen);
  unlink(CachePath("signatures.dat").c_str());
  auto const before = Cache();
  RunResult r = rt.run({"report", "-id", "x", "-o", Out("r.xml")});
  EXPECT_EQ(r.status, 51);
  EXPECT_NE(r.err.find("eUseCacheFileSignaturesDontExist"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(testutil::exists(Out("r.xml")));
  EXPECT_EQ(Cache(), before);
}

TEST_F(ReportRun, ReportToAFullDiskKeepsTheCache) {
  testutil::Tmpfs disk(Out("disk"));
  SKIP_UNLESS_ROOT("to mount a tmpfs");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  SeedDefault();
  auto const before = Cache();
  disk.fill();
  for (bool zip : {false, true}) {
    std::vector<std::string> args = {"report", "-id", "x", "-o", Out("disk/r.xml")};
    if (zip) args.push_back("-zip");
    RunResult r = rt.run(args);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("eUseErrOutputFileWriting"), std::string::npos) << r.err;
    EXPECT_EQ(Cache(), before);
  }
  disk.release();
  RunResult r = rt.run({"report", "-id", "x", "-o", Out("disk/r.xml")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SchemaErrors(readFile(Out("disk/r.xml"))), "");
  EXPECT_EQ(ReportPids(readFile(Out("disk/r.xml"))), kAllPids);
}

// The disk fills after the ended records were written: the document is not
// complete, so nothing counts as delivered and the cache stays as it was.
TEST_F(ReportRun, DiskThatFillsAfterTheEndedRecordsKeepsTheCache) {
  testutil::Tmpfs disk(Out("disk"));
  SKIP_UNLESS_ROOT("to mount a tmpfs");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::vector<Record> open;  // far more than one block of report
  for (unsigned long long pid = 1; pid <= 100; ++pid)
    open.push_back({pid, L"g", L"u", L"/p", 5, 9});
  Seed(kEnded, open);
  auto const before = Cache();
  disk.fill();
  disk.leaveRoom(1);
  RunResult r = rt.run({"report", "-id", "x", "-o", Out("disk/r.xml")});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("eUseErrOutputFileWriting"), std::string::npos) << r.err;
  EXPECT_EQ(ReportPids(readFile(Out("disk/r.xml"))).at(1), "10");
  EXPECT_EQ(Cache(), before);
  EXPECT_NE(rt.trace().find("Closing report failed code=eUseErrOutputFileWriting"),
            std::string::npos);
}

// The new usage.dat does not fit beside the old one: the report fails after
// its document was complete, the cache stays as it was (both files), and no
// temporary file is left. Once there is room, the next report delivers all.
TEST_F(ReportRun, FullCacheDiskKeepsTheOldUsageFile) {
  testutil::Tmpfs disk(rt.cacheBase());
  SKIP_UNLESS_ROOT("to mount a tmpfs");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  MakeCacheDir();
  std::vector<Record> open;  // more than the page the ended file frees
  for (unsigned long long pid = 1; pid <= 120; ++pid)
    open.push_back({pid, L"g", L"u", L"/p", 5, 9});
  Seed(kEnded, open);
  std::string const usage = readFile(CachePath("usage.dat"));
  disk.fill();
  RunResult r = rt.run({"report", "-id", "x", "-o", Out("r.xml")});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("eUseErrOutputFileWriting"), std::string::npos) << r.err;
  EXPECT_EQ(ReportRecords(readFile(Out("r.xml"))).size(), 122u);
  EXPECT_EQ(SchemaErrors(readFile(Out("r.xml"))), "");
  EXPECT_TRUE(testutil::exists(CachePath("usageend.dat")));
  EXPECT_EQ(readFile(CachePath("usage.dat")), usage);
  RunResult ls = testutil::run({"/bin/ls", rt.cacheDir("x")});
  EXPECT_EQ(ls.out, "signatures.dat\nusage.dat\nusageend.dat\n");

  disk.release();
  r = rt.run({"report", "-id", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SchemaErrors(r.out), "");
  auto records = ReportRecords(r.out);
  ASSERT_EQ(records.size(), 122u);
  EXPECT_EQ(records[2][1] + "-" + records[2][2], "5-9");
}

// Nothing in the cache can change: the report fails before the commit, so
// both files stay and their records come again.
TEST_F(ReportRun, ReadOnlyCacheKeepsBothFiles) {
  testutil::Tmpfs disk(rt.cacheBase());
  SKIP_UNLESS_ROOT("to mount a tmpfs");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  MakeCacheDir();
  SeedDefault();
  auto const before = Cache();
  disk.remount(true);
  RunResult r = rt.run({"report", "-id", "x", "-o", Out("r.xml")});
  EXPECT_EQ(r.status, 18) << r.err;
  EXPECT_NE(r.err.find("Opening usage file failed code=eUseSerializeUnableToOpenFile"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(SchemaErrors(readFile(Out("r.xml"))), "");  // closed, to be discarded
  EXPECT_EQ(Cache(), before);
}

TEST_F(ReportRun, ReaderThatGoesAwayKeepsWhatItDidNotGet) {
  std::vector<Record> open;  // a report far larger than a pipe holds
  for (unsigned long long pid = 1; pid <= 3000; ++pid)
    open.push_back({pid, L"g", L"u", L"/p", 5, 9});
  Seed(kEnded, open);
  auto const before = Cache();

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the program holds no read end
  close(fds[0]);                        // gone before the first line
  EXPECT_EQ(RunWithStdout(rt, {"report", "-id", "x"}, fds[1], [&] { close(fds[1]); }), 4);
  EXPECT_EQ(Cache(), before);

  // A reader that took the ended records off the pipe's first write, and left.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string head;
  int status = RunWithStdout(rt, {"report", "-id", "x"}, fds[1], [&] {
    close(fds[1]);
    char buf[100];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) head.assign(buf, static_cast<size_t>(n));
    close(fds[0]);
  });
  EXPECT_EQ(status, 4);
  EXPECT_EQ(head.substr(0, 5), "<?xml");
  EXPECT_EQ(Cache(), before);  // the reader did not get the whole document
  RunResult next = rt.run({"report", "-id", "x"});
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(SchemaErrors(next.out), "");
  EXPECT_EQ(ReportRecords(next.out).size(), 3002u);
}

TEST_F(ReportRun, ClosedStandardOutputFailsAndKeepsTheCache) {
  SeedDefault();
  auto const before = Cache();
  EXPECT_EQ(RunWithStdout(rt, {"report", "-id", "x"}, -1), 4);
  EXPECT_EQ(Cache(), before);
  EXPECT_EQ(rt.trace().find("UseRecord guid"), std::string::npos);  // not written elsewhere
}

// Standard output is written as a report file is: a write a signal
// interrupts is made again, and one that fails fails the report and leaves
// the cache as it was. strace makes the real program's writes fail; with
// tracing off, every write of a run but its failure line is the document's.
TEST_F(ReportRun, StandardOutputWritesAreMadeAgainOrFailTheReport) {
  if (testutil::run({"/usr/bin/strace", "-f", "-o", "/dev/null", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "needs strace and the right to trace";
  }
  writeFile(rt.dir() + "/VexTrace.properties", "trace.level = OFF\n");
  std::vector<Record> open;  // a document of several writes
  for (unsigned long long pid = 1; pid <= 3000; ++pid)
    open.push_back({pid, L"g", L"u", L"/p", 5, 9});
  Seed(kEnded, open);
  auto const before = Cache();
  RunResult const plain = rt.run({"report", "-id", "x"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  auto const delivered = Cache();
  char const* asan = std::getenv("ASAN_OPTIONS");  // a traced process cannot check its leaks
  std::map<std::string, std::string> const env = {
      {"RUNTALLY_CONFIG", rt.configPath()},
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
  // The document's first write, as strace counts the main thread's writes
  // (a sanitizer's own come before it).
  std::string const log = rt.dir() + "/writes.log";
  Seed(kEnded, open);
  testutil::run({"/usr/bin/strace", "-y", "-o", log, "-e", "trace=write",
                 testutil::runtallyBinary(), "report", "-id", "x"},
                env);
  std::istringstream lines(readFile(log));
  int nth = 0, first = 0;
  for (std::string line; first == 0 && std::getline(lines, line);) {
    if (line.compare(0, 6, "write(") == 0) ++nth;
    if (line.compare(0, 8, "write(1<") == 0) first = nth;
  }
  ASSERT_GT(first, 0);
  struct {
    char const* error;
    int nth;           // of the document's writes, from 0
    char const* then;  // how strace goes on
    int status;
  } const cases[] = {
      {"EINTR", 0, "+2", 0},  // every write interrupted once
      {"EIO", 0, "", 4},
      {"EIO", 2, "", 4},  // part of the document is out
      {"EPIPE", 1, "", 4},
  };
  for (auto const& c : cases) {
    std::string const inject = std::string("inject=write:error=") + c.error +
                               ":when=" + std::to_string(first + c.nth) + c.then;
    SCOPED_TRACE(inject);
    Seed(kEnded, open);
    RunResult r = testutil::run({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=write",
                                 "-e", inject, testutil::runtallyBinary(), "report", "-id", "x"},
                                env);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(r.out == plain.out) << r.out.size() << " bytes, not " << plain.out.size();
      EXPECT_EQ(Cache(), delivered);
      continue;
    }
    EXPECT_EQ(r.err.compare(0, 58, "runtally: report failed: eUseErrOutputFileWriting (exit 4)"), 0)
        << r.err;
    EXPECT_EQ(Cache(), before);
  }
}

// ------------------------------------------------- setup, snapshot, report

class MeteredProcess {
 public:
  explicit MeteredProcess(std::string const& path) : m_path(path) {
    std::string sleep = testutil::run({"/usr/bin/readlink", "-f", "/bin/sleep"}).out;
    sleep.erase(sleep.find_last_not_of('\n') + 1);
    writeFile(path, readFile(sleep));
    chmod(path.c_str(), 0755);
    m_pid = fork();
    if (m_pid == 0) {
      execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until the kernel shows the new executable.
    std::string exe = "/proc/" + std::to_string(m_pid) + "/exe";
    for (int i = 0; i < 500 && Exe(exe) != path; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~MeteredProcess() { Stop(); }
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  pid_t pid() const { return m_pid; }

 private:
  static std::string Exe(std::string const& link) {
    char buf[4096];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  std::string m_path;
  pid_t m_pid = -1;
};

std::string XmlAttr(std::string const& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void WaitForNextSecond(long long after) {
  while (static_cast<long long>(std::time(nullptr)) <= after) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Setup, snapshots of a real process and reports in a row: each report is a
// valid document, the intervals are consecutive, and ended usage comes once.
TEST(ReportCycle, RealProcessGivesConsecutiveIntervalsAcrossReports) {
  testutil::Runtally rt;
  // A path a report has to escape: quotes, ampersand, angle bracket, tab, newline, non-ASCII.
  std::string dir = rt.dir() + "/opt & \"tools\" <x>\tJ\xc3\xbcrgen's\nbin";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string path = dir + "/metered-tool";
  std::string config = rt.dir() + "/config.xml";
  writeFile(config,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UseSignatures>\n"
            "  <UseSignature guid=\"G-1\"><Executable name=\"" +
                XmlAttr(path) + "\"/></UseSignature>\n</UseSignatures>\n");
  EXPECT_EQ(testutil::run({"/usr/bin/xmllint", "--noout", "--schema", Schema("vexcli.xsd"), config})
                .status,
            0);
  RunResult r = rt.run({"setup", "-id", "x", "-i", config});
  ASSERT_EQ(r.status, 0) << r.err;

  MeteredProcess proc(path);
  std::string const user = getpwuid(geteuid())->pw_name;
  std::string const usageFile = rt.cacheDir("x") + "/usage.dat";
  std::string const endedFile = rt.cacheDir("x") + "/usageend.dat";
  auto checkRecord = [&](std::vector<std::string> const& rec) {
    ASSERT_EQ(rec.size(), 6u);
    EXPECT_EQ(rec[0], "G-1");
    EXPECT_EQ(rec[4], std::to_string(proc.pid()));
    EXPECT_EQ(rec[5], user);
  };
  auto report = [&](std::vector<std::string> extra, std::string const& file) {
    std::vector<std::string> args = {"report", "-id", "x"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult rr = rt.run(args);
    EXPECT_EQ(rr.status, 0) << rr.err;
    std::string doc = file.empty()             ? rr.out
                      : extra.back() == "-zip" ? Gunzip(file)
                                               : readFile(file);
    EXPECT_EQ(SchemaErrors(doc), "");
    auto records = ReportRecords(doc);
    if (!records.empty()) {
      EXPECT_EQ(XPath(doc, "string(/UseRecords/UseRecord[1]/@Path)"), path) << doc;
    }
    return records;
  };

  ASSERT_EQ(rt.run({"snapshot", "-id", "x"}).status, 0);
  auto first = report({"-o", rt.dir() + "/r1.xml"}, rt.dir() + "/r1.xml");
  ASSERT_EQ(first.size(), 1u);
  checkRecord(first[0]);
  EXPECT_EQ(first[0][1], first[0][2]);  // seen once
  long long t1 = std::stoll(first[0][2]);
  auto stored = fixtures::ReadUsageFile(readFile(usageFile));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].start, static_cast<unsigned long long>(t1));
  EXPECT_EQ(stored[0].end, static_cast<unsigned long long>(t1));

  WaitForNextSecond(t1);
  ASSERT_EQ(rt.run({"snapshot", "-id", "x"}).status, 0);
  auto second = report({}, "");
  ASSERT_EQ(second.size(), 1u);
  checkRecord(second[0]);
  EXPECT_EQ(second[0][1], first[0][2]);  // starts where the last one ended
  long long t2 = std::stoll(second[0][2]);
  EXPECT_GT(t2, t1);

  auto third = report({"-o", rt.dir() + "/r3.gz", "-zip"}, rt.dir() + "/r3.gz");
  ASSERT_EQ(third.size(), 1u);  // no snapshot since: an empty interval at its end
  EXPECT_EQ(third[0][1] + "-" + third[0][2], second[0][2] + "-" + second[0][2]);

  proc.Stop();
  WaitForNextSecond(t2);
  ASSERT_EQ(rt.run({"snapshot", "-id", "x"}).status, 0);
  EXPECT_TRUE(testutil::exists(endedFile));
  auto fourth = report({}, "");
  ASSERT_EQ(fourth.size(), 1u);  // now ended
  EXPECT_EQ(fourth[0][1] + "-" + fourth[0][2], second[0][2] + "-" + second[0][2]);
  EXPECT_FALSE(testutil::exists(endedFile));
  bool whole = false;
  EXPECT_TRUE(fixtures::ReadUsageFile(readFile(usageFile), &whole).empty());
  EXPECT_TRUE(whole);

  EXPECT_TRUE(report({}, "").empty());  // delivered once
}

TEST(ReportCycle, ExampleConfigurationValidates) {
  std::string example = testutil::sourceDir() + "/examples/config.xml";
  RunResult r =
      testutil::run({"/usr/bin/xmllint", "--noout", "--schema", Schema("vexcli.xsd"), example});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
