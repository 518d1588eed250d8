/*
 * Checks the byte format, the error reporting and the file handling of CUseSerializer against real
 * files, /dev/full and a small tmpfs. Data goes in through << and out through >>, where failures
 * are thrown as exceptions; Open, Flush, Sync, TruncateTo and Close return result codes instead.
 * ReadFailure turns a thrown exception into its code, for writes as well as reads. A "wb" stream
 * collects its bytes in a temporary beside the target and replaces the target only at a successful
 * Close, so the tests close before they read the file back. An "ab" stream works on the file
 * itself.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FakeProc.h"
#include "TestUtil.h"
#include "UseSerializer.h"

using testutil::Entries;
using testutil::hex;
using testutil::readFile;
using testutil::TempDir;
using testutil::toHex;
using testutil::writeFile;

namespace {

typedef CUseSerializerException Exc;

// Bytes written by `write` through a fresh "wb" serializer.
std::string Written(std::function<void(CUseSerializer&)> const& write) {
  TempDir dir;
  std::string path = dir.file("f");
  CUseSerializer s;
  // The file does not exist yet. The failed Open must leave the serializer fit for the next one.
  EXPECT_EQ(s.Open(path.c_str(), "rb"), eUseSerializeUnableToOpenFile);
  EXPECT_EQ(s.Open(path.c_str(), "wb"), eUseOk);
  write(s);
  EXPECT_EQ(s.Close(), eUseOk);
  return readFile(path);
}

// Returns the code of the exception thrown by `read`, or -1 if it throws none. Exceptions of other
// types pass through and fail the test.
int ReadFailure(std::function<void()> const& read) {
  try {
    read();
  } catch (Exc const& e) {
    return e.m_eCode;
  }
  return -1;
}

// Integers are written with the highest byte first. A string is an eight-byte count followed by
// four bytes for each character, so "abc" takes 8 + 3 * 4 = 20 bytes and the empty string takes 8.
TEST(SerializerTest, EncodesBigEndian) {
  struct Case {
    char const* what;
    std::function<void(CUseSerializer&)> write;
    char const* bytes;
  } const cases[] = {
      {"uchar", [](CUseSerializer& s) { s << static_cast<unsigned char>(0xfe); }, "fe"},
      {"uint 1", [](CUseSerializer& s) { s << 1u; }, "00 00 00 01"},
      {"uint", [](CUseSerializer& s) { s << 0x01020304u; }, "01 02 03 04"},
      {"ull 1", [](CUseSerializer& s) { s << 1ull; }, "00 00 00 00 00 00 00 01"},
      {"ull", [](CUseSerializer& s) { s << 0x0102030405060708ull; }, "01 02 03 04 05 06 07 08"},
      {"abc", [](CUseSerializer& s) { s << String(L"abc"); },
       "00 00 00 00 00 00 00 03 00 00 00 61 00 00 00 62 00 00 00 63"},
      {"empty", [](CUseSerializer& s) { s << String(); }, "00 00 00 00 00 00 00 00"},
      {"code points", [](CUseSerializer& s) { s << String(L"\u00e9\U0001F600"); },
       "00 00 00 00 00 00 00 02 00 00 00 e9 00 01 f6 00"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(toHex(Written(c.write)), toHex(hex(c.bytes))) << c.what;
  }
}

TEST(SerializerTest, ReadsBackWhatItWrote) {
  TempDir dir;
  std::string path = dir.file("f");
  std::wstring longText(5000, L'x');
  // The highest code point sits at the very end, so a body cut short or narrowed to fewer bits
  // would show.
  longText[4999] = L'\U0010FFFF';
  {
    CUseSerializer s;
    ASSERT_EQ(s.Open(path.c_str(), "wb"), eUseOk);
    s << static_cast<unsigned char>(7) << 0xdeadbeefu << 0xfedcba9876543210ull << String(L"abc")
      << String() << String(longText);
    ASSERT_EQ(s.Close(), eUseOk);
  }
  // In order: uchar, uint, ull, "abc" with its count, the empty string, then the count and body of
  // the long text, 20049 bytes in all.
  EXPECT_EQ(readFile(path).size(), 1u + 4 + 8 + 20 + 8 + 8 + 4 * 5000);
  CUseSerializer s;
  ASSERT_EQ(s.Open(path.c_str(), "rb"), eUseOk);
  unsigned char c = 0;
  unsigned int u = 0;
  unsigned long long ull = 0;
  // `empty` starts with text so that reading a count of zero has to clear it.
  String a, empty(L"old"), big;
  s >> c >> u >> ull >> a >> empty >> big;
  EXPECT_EQ(c, 7);
  EXPECT_EQ(u, 0xdeadbeefu);
  EXPECT_EQ(ull, 0xfedcba9876543210ull);
  EXPECT_EQ(a.wide(), L"abc");
  EXPECT_EQ(empty.wide(), L"");
  EXPECT_EQ(big.wide(), longText);
  EXPECT_TRUE(s.Eof());
}

TEST(SerializerTest, ZeroCharacterCutsTheStringButItIsConsumed) {
  TempDir dir;
  std::string path = dir.file("f");
  // The count says three characters: 'a', zero and 'b'. The string ends at the zero, yet all 12
  // bytes of the body are consumed, so the next integer starts at 00 00 00 2a, which is 42.
  // Stopping at the zero would read 'b' as the integer.
  writeFile(path, hex("00 00 00 00 00 00 00 03 | 00 00 00 61 | 00 00 00 00 | 00 00 00 62 | "
                      "00 00 00 2a"));
  CUseSerializer s;
  ASSERT_EQ(s.Open(path.c_str(), "rb"), eUseOk);
  String text;
  unsigned int next = 0;
  s >> text >> next;
  EXPECT_EQ(text.wide(), L"a");
  EXPECT_EQ(next, 42u);
}

// Every read short of its bytes throws, and a string keeps its old value.
TEST(SerializerTest, ShortOrLyingDataIsAReadFailure) {
  // The large counts aim at the size arithmetic. 2^32 cut to 32 bits would be 0 and pass for an
  // empty string; 2^64-1 times four bytes wraps around; 0xffffffff characters would need almost 16
  // GiB where only four bytes follow.
  struct Case {
    char const* what;
    char const* bytes;
    int reads;  // 0 uchar, 1 uint, 2 ull, 3 String
  } const cases[] = {
      {"uchar at end", "", 0},
      {"uint short", "00 00 01", 1},
      {"ull short", "00 00 00 00 00 00 01", 2},
      {"string count short", "00 00 00 00 00", 3},
      {"string body short", "00 00 00 00 00 00 00 02 00 00 00 61 00 00 00", 3},
      {"count of 2^32", "00 00 00 01 00 00 00 00", 3},
      {"count of 2^64-1", "ff ff ff ff ff ff ff ff 00 00 00 61", 3},
      {"count past the file", "00 00 00 00 ff ff ff ff 00 00 00 61", 3},
  };
  for (Case const& c : cases) {
    // Through a named file (size known) and through a memory stream (unknown).
    for (bool attach : {false, true}) {
      // The case without bytes runs through the named file only.
      if (attach && c.bytes[0] == 0) continue;
      TempDir dir;
      std::string path = dir.file("f");
      // Declared before the serializer, so the bytes outlive a stream opened on them.
      std::string data = hex(c.bytes);
      writeFile(path, data);
      CUseSerializer s;
      if (attach) {
        ASSERT_EQ(s.OpenMemory(data.data(), data.size()), eUseOk);
      } else {
        ASSERT_EQ(s.Open(path.c_str(), "rb"), eUseOk);
      }
      String text(L"old");
      unsigned char c8 = 0;
      unsigned int c32 = 0;
      unsigned long long c64 = 0;
      int code = ReadFailure([&] {
        switch (c.reads) {
          case 0:
            s >> c8;
            break;
          case 1:
            s >> c32;
            break;
          case 2:
            s >> c64;
            break;
          default:
            s >> text;
        }
      });
      EXPECT_EQ(code, Exc::eSerializeReadFailed) << c.what << " attach=" << attach;
      EXPECT_EQ(text.wide(), L"old") << c.what;
    }
  }
}

TEST(SerializerTest, EofPeeksWithoutMoving) {
  TempDir dir;
  std::string path = dir.file("f");
  writeFile(path, hex("01 02"));
  CUseSerializer s;
  EXPECT_TRUE(s.Eof());  // no file
  ASSERT_EQ(s.Open(path.c_str(), "rb"), eUseOk);
  EXPECT_FALSE(s.Eof());
  EXPECT_FALSE(s.Eof());
  unsigned char a = 0, b = 0;
  s >> a;
  EXPECT_FALSE(s.Eof());
  s >> b;
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_TRUE(s.Eof());
  // Reading past the end throws, and the stream still reports its end afterwards.
  EXPECT_EQ(ReadFailure([&] { s >> a; }), Exc::eSerializeReadFailed);
  EXPECT_TRUE(s.Eof());
  EXPECT_EQ(s.Close(), eUseOk);
  // Closing a serializer that has no file open is a success, so a second Close does no harm.
  EXPECT_EQ(s.Close(), eUseOk);
  EXPECT_TRUE(s.Eof());

  writeFile(path, "");
  CUseSerializer empty;
  ASSERT_EQ(empty.Open(path.c_str(), "rb"), eUseOk);
  EXPECT_TRUE(empty.Eof());
}

// A file that cannot be read is not at its end: the next read throws, so a
// caller looping on Eof() fails instead of taking the file as fully read.
TEST(SerializerTest, ReadErrorIsNotEndOfFile) {
  TempDir dir;
  CUseSerializer s;
  ASSERT_EQ(s.Open(dir.path().c_str(), "rb"), eUseOk);  // read(2) on it fails with EISDIR
  EXPECT_FALSE(s.Eof());
  EXPECT_FALSE(s.Eof());
  unsigned char c = 0;
  EXPECT_EQ(ReadFailure([&] { s >> c; }), Exc::eSerializeReadFailed);
}

// Links are refused for reading and appending even where the target is readable. "wb" on a link is
// missing from the table because it succeeds by replacing the link. A path below a plain file, a
// directory opened for writing and the mode "r+" on a good file fail as well.
TEST(SerializerTest, OpenRefusesLinksAndBadPaths) {
  TempDir dir;
  std::string real = dir.file("real");
  std::string link = dir.file("link");
  writeFile(real, "keep");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  writeFile(dir.file("plain"), "x");
  struct Case {
    std::string path;
    char const* mode;
  } const cases[] = {
      {link, "rb"},
      {link, "ab"},
      {dir.file("missing"), "rb"},
      {dir.file("plain") + "/f", "rb"},
      {dir.file("plain") + "/f", "ab"},
      {dir.file("plain") + "/f", "wb"},
      {dir.path(), "wb"},
      {dir.path(), "ab"},
      {real, "r+"},
  };
  for (Case const& c : cases) {
    CUseSerializer s;
    EXPECT_EQ(s.Open(c.path.c_str(), c.mode), eUseSerializeUnableToOpenFile)
        << c.path << " " << c.mode;
    EXPECT_TRUE(s.Eof());
  }
  // The refused append through the link did not touch its target.
  EXPECT_EQ(readFile(real), "keep");
  CUseSerializer busy;
  ASSERT_EQ(busy.Open(real.c_str(), "rb"), eUseOk);
  // A serializer that already has a file refuses a second Open instead of switching over.
  EXPECT_EQ(busy.Open(real.c_str(), "rb"), eUseSerializeUnableToOpenFile);
  unsigned char c = 0;
  busy >> c;  // the first stream stays usable
  EXPECT_EQ(c, 'k');
}

// A whole-file write replaces a link at the file, never what it points to.
TEST(SerializerTest, WholeFileWriteReplacesALinkItself) {
  TempDir dir;
  std::string real = dir.file("real");
  std::string link = dir.file("link");
  writeFile(real, "keep");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  CUseSerializer s;
  ASSERT_EQ(s.Open(link.c_str(), "wb"), eUseOk);
  s << 1u;
  ASSERT_EQ(s.Close(), eUseOk);
  struct stat st {};
  // lstat looks at the name itself; stat would also report a regular file if the link were still
  // there.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(real), "keep");
}

TEST(SerializerTest, NewFilesGetMode0644) {
  TempDir dir;
  // With no umask the file shows the exact mode it was created with, so 0644 does not depend on
  // the environment.
  mode_t old = ::umask(0);
  for (char const* mode : {"wb", "ab"}) {
    std::string path = dir.file(mode);
    CUseSerializer s;
    ASSERT_EQ(s.Open(path.c_str(), mode), eUseOk);
    s << 1u;
    ASSERT_EQ(s.Close(), eUseOk);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << mode;
  }
  ::umask(old);
}

TEST(SerializerTest, WholeFileWriteReplacesOnlyOnClose) {
  TempDir dir;
  std::string path = dir.file("usage.dat");
  writeFile(path, "old");
  writeFile(dir.file("usage.dat.tmp.0badc0de"), "stale");
  writeFile(dir.file("usage.dat.tmpfoo"), "other");
  writeFile(dir.file("signatures.dat.tmp.1"), "other");
  {
    CUseSerializer s;
    ASSERT_EQ(s.Open(path.c_str(), "wb"), eUseOk);
    s << 1u;
    ASSERT_EQ(s.Flush(), eUseOk);
    // Flush moves the bytes to the temporary; the target changes only at Close.
    EXPECT_EQ(readFile(path), "old");
    // The stale temporary is gone, the others untouched, ours is there.
    std::vector<std::string> names = Entries(dir.path());
    // These are usage.dat, the two unrelated files and the temporary of this stream.
    EXPECT_EQ(names.size(), 4u);
    EXPECT_FALSE(testutil::exists(dir.file("usage.dat.tmp.0badc0de")));
    ASSERT_EQ(s.Close(), eUseOk);
  }
  EXPECT_EQ(toHex(readFile(path)), "00 00 00 01");
  EXPECT_EQ(Entries(dir.path()),
            (std::vector<std::string>{"signatures.dat.tmp.1", "usage.dat", "usage.dat.tmpfoo"}));

  // Destroyed without Close(): the old file stays, no temporary is left.
  {
    CUseSerializer s;
    ASSERT_EQ(s.Open(path.c_str(), "wb"), eUseOk);
    s << 2u << String(L"partial");
  }
  EXPECT_EQ(toHex(readFile(path)), "00 00 00 01");
  EXPECT_EQ(Entries(dir.path()).size(), 3u);
}

// The traces name a file by its whole path, also where it is opened inside
// its directory.
TEST(SerializerTest, TracesNameTheWholePath) {
  TempDir dir;
  std::string const path = dir.file("usage.dat");
  // Has to exist before the first Open, whose trace line is counted below.
  testutil::TraceCapture trace;
  std::string temp;
  {
    CUseSerializer s;
    ASSERT_EQ(s.Open(path.c_str(), "wb"), eUseOk);
    // TemporaryName() gives the name within the directory, so the directory is put in front for
    // the comparison. It is taken while the stream is still open.
    temp = dir.file(s.TemporaryName());
    s.CloseKeepingTemporary();
    // The same serializer can be opened again after its temporary was left behind, which makes the
    // second "entry" line.
    ASSERT_EQ(s.Open(path.c_str(), "wb"), eUseOk);
    s.Discard();
  }
  EXPECT_EQ(trace.count("entry CUseSerializer::Open: path=" + path + " mode=wb"), 2);
  EXPECT_TRUE(trace.has("MAX CUseSerializer::CloseKeepingTemporary: unfinished file left " + temp));
  EXPECT_TRUE(trace.has("MAX CUseSerializer::Discard: unfinished file discarded " + path));
}

TEST(SerializerTest, AppendTellAndTruncate) {
  TempDir dir;
  std::string path = dir.file("usageend.dat");
  writeFile(path, hex("0a 0b"));
  CUseSerializer s;
  ASSERT_EQ(s.Open(path.c_str(), "ab"), eUseOk);
  // Appending starts after the two bytes already there, and Tell counts from the start of the
  // file: 2 + 4 = 6 after the next integer.
  EXPECT_EQ(s.Tell(), 2);
  s << 1u;
  EXPECT_EQ(s.Tell(), 6);
  s << 2u;  // still buffered
  // Cuts off the second integer, which would have ended at 10. Its buffered bytes must not reach
  // the file later, so the next byte written lands at offset 6 and the file has seven bytes after
  // Sync.
  ASSERT_EQ(s.TruncateTo(6), eUseOk);
  s << static_cast<unsigned char>(3);
  ASSERT_EQ(s.Sync(), eUseOk);
  EXPECT_EQ(toHex(readFile(path)), "0a 0b 00 00 00 01 03");
  ASSERT_EQ(s.TruncateTo(2), eUseOk);
  EXPECT_EQ(s.Close(), eUseOk);
  EXPECT_EQ(toHex(readFile(path)), "0a 0b");
}

// /dev/full takes writes into the buffer and fails them when flushed.
TEST(SerializerTest, WriteFailureAtFlushIsReported) {
  {
    CUseSerializer s;
    // "ab" writes to the device itself, whereas "wb" would write to a temporary beside it.
    ASSERT_EQ(s.Open("/dev/full", "ab"), eUseOk);
    s << 1u;
    EXPECT_EQ(s.Flush(), eUseErrOutputFileWriting);
    // The failed Flush is not forgotten: Sync and then Close report failure too. Close still lets
    // go of the file, so the second one succeeds.
    EXPECT_EQ(s.Sync(), eUseErrOutputFileWriting);
    EXPECT_EQ(s.Close(), eUseSerializeUnableToCloseFile);
    EXPECT_EQ(s.Close(), eUseOk);
  }
  {
    CUseSerializer s;
    ASSERT_EQ(s.Open("/dev/full", "ab"), eUseOk);
    // 8 + 4 * 300000 bytes, so the buffer has to be written out during << and the failure is
    // thrown there instead of waiting for a flush.
    std::wstring big(300000, L'y');  // past the write buffer
    EXPECT_EQ(ReadFailure([&] { s << String(big); }), Exc::eSerializeWriteFailed);
    EXPECT_EQ(s.Close(), eUseSerializeUnableToCloseFile);
  }
  {
    CUseSerializer s;  // Close() alone finds it
    ASSERT_EQ(s.Open("/dev/full", "ab"), eUseOk);
    s << 1u;
    EXPECT_EQ(s.Close(), eUseSerializeUnableToCloseFile);
  }
}

TEST(SerializerTest, WritesToAClosedOrReadSerializerThrow) {
  TempDir dir;
  std::string path = dir.file("f");
  writeFile(path, "x");
  CUseSerializer s;
  // Without an open file both directions throw, each with its own code.
  EXPECT_EQ(ReadFailure([&] { s << 1u; }), Exc::eSerializeWriteFailed);
  unsigned int u = 0;
  EXPECT_EQ(ReadFailure([&] { s >> u; }), Exc::eSerializeReadFailed);
  ASSERT_EQ(s.Open(path.c_str(), "rb"), eUseOk);
  EXPECT_EQ(ReadFailure([&] { s << 1u; }), Exc::eSerializeWriteFailed);
  // The refused write leaves no error behind on the reading stream, so Close succeeds.
  EXPECT_EQ(s.Close(), eUseOk);
  EXPECT_EQ(readFile(path), "x");
}

// A small tmpfs that fills up: the failure shows at the write or at Close().
class SerializerFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("to mount a tmpfs");
    // The mount is tried when the fixture is constructed, before SetUp runs, so only its outcome
    // is checked here.
    if (!m_disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  void FillUp() { m_disk.fill(); }
  TempDir m_dir;
  // Must stay below m_dir: it needs that path when constructed, and members are destroyed in
  // reverse order, so the tmpfs goes before the directory it is mounted on.
  testutil::Tmpfs m_disk{m_dir.path()};
};

TEST_F(SerializerFullDiskTest, FailedWholeFileWriteKeepsTheOldFile) {
  std::string path = m_dir.file("usage.dat");
  writeFile(path, "old");
  std::wstring chunk(1000, L'z');
  {
    CUseSerializer s;  // fails part way through the writes
    ASSERT_EQ(s.Open(path.c_str(), "wb"), eUseOk);
    EXPECT_EQ(ReadFailure([&] {
                // Each string takes 8 + 4 * 1000 = 4008 bytes, about 4 MB over the loop, which is
                // more than the tmpfs takes.
                for (int i = 0; i < 1000; ++i) s << String(chunk);
              }),
              Exc::eSerializeWriteFailed);
    // After a failed write Close must report the failure and drop the temporary; moving it into
    // place would replace the old file with a partial one.
    EXPECT_EQ(s.Close(), eUseSerializeUnableToCloseFile);
  }
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(Entries(m_dir.path()), std::vector<std::string>{"usage.dat"});

  // Uses up the space left, so that even a small file cannot be written out.
  FillUp();
  {
    CUseSerializer s;  // everything fits the buffer: only Close() can see it
    ASSERT_EQ(s.Open(path.c_str(), "wb"), eUseOk);
    // Only 8 + 4 * 11 = 52 bytes, which stay in the buffer, so << does not throw.
    s << String(L"new content");
    EXPECT_EQ(s.Close(), eUseSerializeUnableToCloseFile);
  }
  EXPECT_EQ(readFile(path), "old");
  // "filler" comes from FillUp; no temporary is left beside it.
  EXPECT_EQ(Entries(m_dir.path()), (std::vector<std::string>{"filler", "usage.dat"}));
}

}  // namespace
