// zipofstream: plain and gzip files, standard output, failures; and the
// blocks deflated on worker threads (ParallelGzip) that make its gzip.
#include "zipofstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "ParallelGzip.h"
#include "TestUtil.h"

using testutil::readFile;
using testutil::TempDir;

namespace {

size_t const kBlock = ParallelGzip::kBlockSize;

// Thread counts as zipofstream takes them: one stream on the calling thread,
// a few workers (a small ring that wraps often), one per core.
unsigned const kThreads[] = {1, 2, 0};

// What an inflater that reads a single member makes of the data: it checks
// the trailer's CRC and size itself.
struct Member {
  std::string text;
  bool ended = false;   // the trailer was reached and matched
  bool broken = false;  // not a valid gzip stream
  size_t after = 0;     // bytes after the end of the member
};

Member Inflate(std::string const& data) {
  Member m;
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::vector<char> buf(1 << 16);
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    m.text.append(buf.data(), buf.size() - z.avail_out);
    if (rc == Z_STREAM_END) {
      m.ended = true;
      m.after = z.avail_in;
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // cut: decoded as far as it goes
    if (rc != Z_OK) {
      m.broken = true;
      break;
    }
  }
  inflateEnd(&z);
  return m;
}

// The system's gzip tests the file and decodes it.
std::string SystemGunzip(std::string const& path) {
  EXPECT_EQ(testutil::run({"/usr/bin/gzip", "-t", path}).status, 0) << path;
  testutil::RunResult r = testutil::run({"/usr/bin/gzip", "-dc", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Exactly one member holding `text`, by zlib and by the system's gzip.
void ExpectOneMember(std::string const& path, std::string const& text) {
  Member m = Inflate(readFile(path));
  EXPECT_FALSE(m.broken);
  EXPECT_TRUE(m.ended);
  EXPECT_EQ(m.after, 0u);
  EXPECT_TRUE(m.text == text) << m.text.size() << " bytes decoded, " << text.size() << " written";
  EXPECT_TRUE(SystemGunzip(path) == text);
}

// Some text that does not compress to nothing: n lines of varying numbers.
std::string Lines(int n, char const* tag) {
  std::string text;
  for (int i = 0; i < n; ++i) text += std::string(tag) + std::to_string(i * 7919 % 100003) + "\n";
  return text;
}

// `size` bytes of report records, users, paths and times varying.
std::string ReportText(size_t size, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string text;
  unsigned long long pid = 1000;
  while (text.size() < size) {
    pid += 1 + random() % 5;
    unsigned product = random() % 40;
    unsigned long long start = 1797800000 + random() % 86400;
    text += "   <UseRecord guid=\"PRODUCT-" + std::to_string(10000 + product * 37) +
            "\"\n      StartTime=\"" + std::to_string(start) + "\"\n      EndTime=\"" +
            std::to_string(start + random() % 600) + "\"\n      Path=\"/opt/vendor-" +
            std::to_string(product % 5) + "/product-" + std::to_string(product) +
            "/bin/tool\"\n      Pid=\"" + std::to_string(pid) + "\"\n      User=\"user." +
            std::to_string(random() % 300) + "\"/>\n";
  }
  text.resize(size);
  return text;
}

std::string RandomBytes(size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Writes in pieces of a record's length or so, as the report does.
void WriteInPieces(zipofstream& out, std::string const& text, size_t piece = 157) {
  for (size_t at = 0; at < text.size(); at += piece) {
    out.write(text.data() + at, std::min(piece, text.size() - at));
  }
}

std::string ThreadsName(unsigned threads) {
  return threads == 0 ? "threads: one per core" : "threads: " + std::to_string(threads);
}

// ----------------------------------------------------------------- plain files

TEST(ZipOfStream, PlainFileReplacesOldContentWithTheBytesWritten) {
  TempDir tmp;
  std::string path = tmp.file("out.txt");
  testutil::writeFile(path, std::string(300000, 'x'));
  std::string text = Lines(20000, "line ");  // several buffers' worth
  {
    zipofstream out(path.c_str(), false);
    ASSERT_TRUE(out.is_open());
    out.write(text.data(), text.size());
    out << "tail";
    EXPECT_TRUE(out.close());
  }
  EXPECT_EQ(readFile(path), text + "tail");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  // The old file keeps its mode; a new one gets 0644 before the umask.
  std::string fresh = tmp.file("fresh.txt");
  zipofstream(fresh.c_str(), false).close();
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

// ------------------------------------------------------------------ gzip files

TEST(ZipOfStream, GzipOfEveryLengthIsOneMember) {
  struct {
    char const* name;
    std::string text;
  } const cases[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"exactly one block", ReportText(kBlock)},
      {"one block and a byte", ReportText(kBlock + 1)},
      {"many blocks", ReportText(40 * kBlock + 12345)},
      {"1 MiB that does not compress", RandomBytes(1 << 20)},
  };
  TempDir tmp;
  std::string path = tmp.file("out.gz");
  for (auto const& c : cases) {
    size_t serialSize = 0;
    for (unsigned threads : kThreads) {
      SCOPED_TRACE(std::string(c.name) + ", " + ThreadsName(threads));
      zipofstream out(path.c_str(), true, threads);
      ASSERT_TRUE(out.is_open());
      WriteInPieces(out, c.text);
      ASSERT_TRUE(out.close());
      ExpectOneMember(path, c.text);
      size_t size = readFile(path).size();
      if (threads == 1) serialSize = size;
      // Each block primed with the text before it: blocks cost next to nothing.
      EXPECT_LE(size, serialSize + serialSize / 100 + 16);
    }
  }
}

// After every sync the file decodes to everything written so far; the member
// goes on after it. Short blocks between syncs make a dictionary that reaches
// back over several blocks.
TEST(ZipOfStream, GzipDecodesAfterEverySyncAndStaysOneMember) {
  std::string const text = ReportText(3 * kBlock + 5000, 2);
  struct Step {
    size_t end;  // write up to here, then sync
    int syncs;
  };
  Step const steps[] = {
      {0, 1},  // nothing written yet
      {10, 1},
      {100, 1},
      {20000, 2},   // short blocks, a second sync with nothing new
      {kBlock, 1},  // ends on a block boundary
      {2 * kBlock + 777, 1},
      {3 * kBlock + 5000, 0},
  };
  TempDir tmp;
  std::string path = tmp.file("out.gz");
  for (unsigned threads : kThreads) {
    SCOPED_TRACE(ThreadsName(threads));
    zipofstream out(path.c_str(), true, threads);
    ASSERT_TRUE(out.is_open());
    size_t written = 0;
    for (Step const& step : steps) {
      WriteInPieces(out, text.substr(written, step.end - written));
      written = step.end;
      for (int i = 0; i < step.syncs; ++i) ASSERT_TRUE(out.sync()) << step.end;
      if (step.syncs == 0) continue;
      std::string data = readFile(path);
      EXPECT_EQ(testutil::toHex(data.substr(0, 2)), "1f 8b");
      Member m = Inflate(data);
      EXPECT_FALSE(m.broken) << step.end;
      EXPECT_FALSE(m.ended) << step.end;
      EXPECT_TRUE(m.text == text.substr(0, written)) << step.end << ": " << m.text.size();
    }
    ASSERT_TRUE(out.close());
    ExpectOneMember(path, text);
  }
}

TEST(ZipOfStream, UnopenableFileSaysWhyAndWritesNothing) {
  TempDir tmp;
  struct {
    std::string path;
    int error;
  } const cases[] = {
      {tmp.file("missing/out.txt"), ENOENT},
      {tmp.path(), EISDIR},
  };
  for (auto const& c : cases) {
    for (bool compress : {false, true}) {
      zipofstream out(c.path.c_str(), compress);
      EXPECT_FALSE(out.is_open()) << c.path;
      EXPECT_EQ(out.error(), c.error) << c.path;
      out << "text";
      EXPECT_FALSE(out.sync());
      EXPECT_FALSE(out.close());
    }
  }
  EXPECT_FALSE(testutil::exists(tmp.file("missing")));
}

TEST(ZipOfStream, WriteFailureIsRememberedUntilClose) {
  struct {
    bool compress;
    unsigned threads;
  } const cases[] = {{false, 0}, {true, 1}, {true, 2}, {true, 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.compress ? "gzip, " + ThreadsName(c.threads) : "plain");
    {
      zipofstream out("/dev/full", c.compress, c.threads);
      ASSERT_TRUE(out.is_open());
      out << "a little";
      EXPECT_TRUE(out.good());  // still buffered
      EXPECT_FALSE(out.sync());
      EXPECT_EQ(out.error(), ENOSPC);
      out << "more";
      EXPECT_FALSE(out.sync());
      EXPECT_FALSE(out.close());
      EXPECT_FALSE(out.close());
      EXPECT_EQ(out.error(), ENOSPC);
    }
    {
      // Without a sync the failure shows once output reaches the file: here
      // more than the blocks in flight and the pending output could hold.
      zipofstream out("/dev/full", c.compress, c.threads);
      std::string text = RandomBytes(40 * kBlock);
      out.write(text.data(), text.size());
      EXPECT_FALSE(out.good());
      EXPECT_EQ(out.error(), ENOSPC);
      EXPECT_FALSE(out.close());
    }
    {
      // Only the trailer fails.
      zipofstream out("/dev/full", c.compress, c.threads);
      EXPECT_EQ(out.close(), !c.compress);
      EXPECT_EQ(out.error(), c.compress ? ENOSPC : 0);
    }
  }
}

// A small tmpfs with room for all but the last bytes, or just enough: the
// stream fails exactly when its file does not fit, and says ENOSPC.
class ZipOfStreamFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("to mount a tmpfs");
    if (!m_disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  TempDir m_tmp;
  TempDir m_sizes;  // on the ordinary disk
  testutil::Tmpfs m_disk{m_tmp.path(), "size=1m"};
};

TEST_F(ZipOfStreamFullDisk, FailsExactlyWhenTheFileDoesNotFit) {
  std::string const text = RandomBytes(600 * 1024) + ReportText(2 * kBlock);
  for (unsigned threads : kThreads) {
    SCOPED_TRACE(ThreadsName(threads));
    std::string sized = m_sizes.file("sized.gz");
    {
      zipofstream out(sized.c_str(), true, threads);
      WriteInPieces(out, text);
      ASSERT_TRUE(out.close());
    }
    long pages = static_cast<long>((readFile(sized).size() + 4095) / 4096);
    for (long room = pages - 2; room <= pages + 1; ++room) {
      SCOPED_TRACE("room for " + std::to_string(room) + " of " + std::to_string(pages) + " pages");
      std::string path = m_tmp.file("out.gz");
      unlink(path.c_str());
      unlink(m_tmp.file("filler").c_str());
      m_disk.leaveRoom(room);
      zipofstream out(path.c_str(), true, threads);
      ASSERT_TRUE(out.is_open());
      WriteInPieces(out, text);
      bool fits = room >= pages;
      EXPECT_EQ(out.close(), fits);
      EXPECT_EQ(out.error(), fits ? 0 : ENOSPC);
      if (fits) ExpectOneMember(path, text);
    }
  }
}

// With no thread to be had (the user's process limit reached), the blocks
// are deflated on the calling thread: same member, no hang.
TEST(ZipOfStream, GzipWithoutWorkerThreadsStillWritesOneMember) {
  if (::geteuid() != 0) GTEST_SKIP() << "limiting another user's processes needs root";
  TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
  std::string path = tmp.file("out.gz");
  std::string const text = ReportText(10 * kBlock + 99);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As nobody, limited to the processes nobody has already: no thread starts.
    rlimit one = {1, 1};
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) _exit(2);
    zipofstream out(path.c_str(), true, 4);
    WriteInPieces(out, text);
    out.sync();
    WriteInPieces(out, text);
    _exit(out.close() ? 0 : 1);  // no leak checker: it would need a thread
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ExpectOneMember(path, text + text);
}

// ------------------------------------------------------------- standard output

// The caller's descriptor (standard output) is written and synced, never
// closed or started over.
TEST(ZipOfStream, CallersDescriptorIsFlushedOnSyncAndCloseAndStaysOpen) {
  TempDir tmp;
  std::string const path = tmp.file("out");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    zipofstream out(fd);
    out << "abc";
    EXPECT_EQ(readFile(path), "");
    EXPECT_TRUE(out.sync());
    EXPECT_EQ(readFile(path), "abc");
    EXPECT_FALSE(out.restartable());  // a regular file, but not one it opened
    out << "def";
    EXPECT_TRUE(out.close());
    EXPECT_EQ(readFile(path), "abcdef");
    out << "ignored after close";
  }
  EXPECT_EQ(readFile(path), "abcdef");
  EXPECT_EQ(::write(fd, "!", 1), 1);
  EXPECT_EQ(readFile(path), "abcdef!");
  ::close(fd);

  int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  zipofstream out(readOnly);
  out << "abc";
  EXPECT_FALSE(out.sync());
  EXPECT_FALSE(out.good());
  EXPECT_EQ(out.error(), EBADF);
  EXPECT_TRUE(out.close() == false && ::fcntl(readOnly, F_GETFD) >= 0);
  ::close(readOnly);
}

// ---------------------------------------------------------------- ParallelGzip

// What reached a sink: the pieces, and whether it was called after refusing.
struct Recorder {
  std::vector<size_t> pieces;
  std::string bytes;
  size_t refuse = 0;  // refuses this call (1-based); 0 never
  bool calledAfterRefusing = false;

  ParallelGzip::Sink sink() {
    return [this](char const* data, size_t size) {
      if (refuse != 0 && pieces.size() >= refuse) calledAfterRefusing = true;
      pieces.push_back(size);
      if (refuse != 0 && pieces.size() == refuse) return false;
      bytes.append(data, size);
      return true;
    };
  }
};

// Output leaves in order and in large writes: only the last piece before a
// flush or the end may be under 64 KiB.
TEST(ParallelGzip, OutputLeavesInLargePiecesAndInOrder) {
  std::string const text = RandomBytes(3 * kBlock) + ReportText(60 * kBlock);
  Recorder recorder;
  ParallelGzip gzip(3, recorder.sink());
  size_t half = text.size() / 2;
  ASSERT_TRUE(gzip.write(text.data(), half));
  size_t beforeFlush = recorder.pieces.size();
  ASSERT_TRUE(gzip.flush());
  size_t atFlush = recorder.pieces.size();
  ASSERT_GT(atFlush, beforeFlush);
  ASSERT_TRUE(gzip.write(text.data() + half, text.size() - half));
  ASSERT_TRUE(gzip.finish());
  for (size_t i = 0; i + 1 < recorder.pieces.size(); ++i) {
    if (i + 1 == atFlush) continue;
    EXPECT_GE(recorder.pieces[i], size_t{64 * 1024}) << "piece " << i;
  }
  Member m = Inflate(recorder.bytes);
  EXPECT_TRUE(m.ended);
  EXPECT_EQ(m.after, 0u);
  EXPECT_TRUE(m.text == text);
}

// Whichever piece the sink refuses, nothing more reaches it and every later
// call fails; the sink's failure is its own to report.
TEST(ParallelGzip, NothingReachesTheSinkAfterItRefused) {
  std::string const text = RandomBytes(2 * kBlock) + ReportText(30 * kBlock);
  for (size_t refuse = 1; refuse <= 4; ++refuse) {
    SCOPED_TRACE("refuses piece " + std::to_string(refuse));
    Recorder recorder;
    recorder.refuse = refuse;
    {
      ParallelGzip gzip(2, recorder.sink());
      bool ok = true;
      for (size_t at = 0; at < text.size(); at += 5 * kBlock) {
        ok = gzip.write(text.data() + at, std::min(5 * kBlock, text.size() - at)) && ok;
        ok = gzip.flush() && ok;
      }
      EXPECT_FALSE(ok);
      EXPECT_FALSE(gzip.write("x", 1));
      EXPECT_FALSE(gzip.flush());
      EXPECT_FALSE(gzip.finish());
      EXPECT_EQ(gzip.error(), 0);
    }
    EXPECT_EQ(recorder.pieces.size(), refuse);
    EXPECT_FALSE(recorder.calledAfterRefusing);
    // What went before is still a decodable start of the text.
    Member m = Inflate(recorder.bytes);
    EXPECT_FALSE(m.broken);
    EXPECT_FALSE(m.ended);
    EXPECT_TRUE(text.compare(0, m.text.size(), m.text) == 0);
  }
}

}  // namespace
