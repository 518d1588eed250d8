/*
 * Checks, byte by byte, how CUseScanner stores or loads signatures.dat, threshold.dat, usage.dat
 * and usageend.dat through CUseSerializer. Expected bytes are spelled out by hand, so a change of
 * format fails even when writing and reading still agree. Good files are then cut at each length,
 * given wrong versions or counts, or put on a full disk, and the result code, the loaded records
 * and the traced messages are compared. The fixture's scanner, directory and trace capture are
 * shared by its helpers, so tests clear the usage map or the trace between loads that must not
 * affect each other.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "FakeProc.h"
#include "FaultFileOps.h"
#include "ReportFixtures.h"
#include "TestUtil.h"
#include "UseScanner.h"
#include "UseSerializer.h"
#include "ZoLogWrapper.h"

using testutil::Entries;
using testutil::hex;
using testutil::readFile;
using testutil::TempDir;
using testutil::toHex;
using testutil::writeFile;

namespace {

// The 71-byte usage.dat with one record (pid 1234, guid g, user u, path /p,
// start 100, end 160), and its 67-byte usageend.dat entry.
std::string const kPair =
    hex("01 | 00 00 00 00 00 00 00 01 00 00 00 67 | 00 00 00 00 00 00 00 01 00 00 00 75 | "
        "00 00 00 00 00 00 00 02 00 00 00 2f 00 00 00 70 | 00 00 00 00 00 00 04 d2 | "
        "01 | 00 00 00 00 00 00 00 64 | 00 00 00 00 00 00 00 a0");
// The pair takes 66 bytes. Its key record is 49: a version byte, three strings and the 8-byte pid;
// its times record is 17: a version byte and two 8-byte numbers. A string is an 8-byte character
// count and 4 bytes per character, big-endian, so /p needs 8 + 2 * 4 = 16. usage.dat puts a
// version byte and a 4-byte record count before its pairs, giving 71; a usageend.dat entry has
// just a version byte, giving 67.
std::string const kUsage71 = hex("01 00 00 00 01") + kPair;
std::string const kEntry67 = hex("01") + kPair;

using fixtures::Be;
using fixtures::Str;

std::string PairBytes(unsigned long long pid, std::wstring const& guid, std::wstring const& user,
                      std::wstring const& path, unsigned long long start, unsigned long long end) {
  return fixtures::Pair({pid, guid, user, path, start, end});
}

CUseUsageKey Key(unsigned long long pid, wchar_t const* guid, wchar_t const* user,
                 wchar_t const* path) {
  CUseUsageKey key;
  key.m_nPid = pid;
  key.m_strGuid = guid;
  key.m_strUser = user;
  key.m_strPath = path;
  return key;
}

CUseUsageTimestamps Times(unsigned long long start, unsigned long long end) {
  CUseUsageTimestamps ts;
  ts.m_nStartTime = start;
  ts.m_nEndTime = end;
  return ts;
}

CUseSignature Sig(eSigType type, unsigned long long size, wchar_t const* guid,
                  wchar_t const* name) {
  CUseSignature sig;
  sig.m_eType = type;
  sig.m_nSize = size;
  sig.m_strGuid = guid;
  sig.m_strName = name;
  return sig;
}

// Keys count as the same when neither sorts before the other, which is the test std::map applies
// to them.
bool SameKey(CUseUsageKey const& a, CUseUsageKey const& b) { return !(a < b) && !(b < a); }

// A scanner whose cache directory is a fresh temporary one, recording the
// MIN and MID trace messages it gives.
class CacheFilesTest : public ::testing::Test {
 protected:
  // The scanner looks for its files in m_strExploiter's directory below m_strCacheDir, so that
  // directory has to exist before Store() or writeFile() puts something there.
  void SetUp() override {
    m_scanner.m_strCacheDir = m_tmp.path().c_str();
    m_scanner.m_strExploiter = L"x";
    ASSERT_EQ(::mkdir(m_tmp.file("x").c_str(), 0755), 0);
  }

  std::string Path(char const* name) const { return m_tmp.file("x") + "/" + name; }

  // The last argument true means write. A failure on the way returns without Close(); since a file
  // opened with "wb" takes the old one's place only on a successful close, the old file stays, as
  // FailedStoreKeepsTheOldFiles checks.
  eUseResult Store(char const* name, bool usage) {
    CUseSerializer s;
    eUseResult rc = s.Open(Path(name).c_str(), "wb");
    if (rc != eUseOk) return rc;
    rc = usage ? m_scanner.SerializeUsage(s, true) : m_scanner.SerializeSignatures(s, true);
    if (rc != eUseOk) return rc;
    return s.Close();
  }

  // Leaves m_mapUsage as it is before loading, since SerializeUsage() merges; a test that needs an
  // empty map clears it first.
  eUseResult LoadUsage() {
    CUseSerializer s;
    eUseResult rc = s.Open(Path("usage.dat").c_str(), "rb");
    return rc != eUseOk ? rc : m_scanner.SerializeUsage(s, false);
  }

  // Takes key and times by value because SerializeUsageEnd() also reads into these same reference
  // parameters, and temporaries such as Key(...) could not bind to them directly.
  eUseResult Append(CUseSerializer& s, CUseUsageKey key, CUseUsageTimestamps ts) {
    return m_scanner.SerializeUsageEnd(s, key, ts, true);
  }

  // Reads usageend.dat as the report does: entries while not at the end.
  eUseResult ReadEnded(std::vector<CUseUsageKey>& keys, std::vector<CUseUsageTimestamps>& times) {
    // Stops at the first failure with the whole entries before it already in the vectors, which
    // are appended to and not cleared.
    CUseSerializer s;
    eUseResult rc = s.Open(Path("usageend.dat").c_str(), "rb");
    while (rc == eUseOk && !s.Eof()) {
      CUseUsageKey key;
      CUseUsageTimestamps ts;
      rc = m_scanner.SerializeUsageEnd(s, key, ts, false);
      if (rc == eUseOk) {
        keys.push_back(key);
        times.push_back(ts);
      }
    }
    return rc;
  }

  TempDir m_tmp;
  CUseScanner m_scanner;
  testutil::TraceCapture m_capture;
};

std::string const kWarning = "MIN Warning! Corrupted usage.dat file, discarding all use records";

TEST_F(CacheFilesTest, SignaturesFileBytes) {
  ASSERT_EQ(Store("signatures.dat", false), eUseOk);
  EXPECT_EQ(toHex(readFile(Path("signatures.dat"))), "01 00 00 00 00");
  ASSERT_EQ(m_scanner.LoadSignatures(), eUseOk);
  EXPECT_TRUE(m_scanner.m_lstSignatures.empty());
  EXPECT_EQ(m_scanner.m_eSigType, eSigNone);

  // One record follows the 5-byte header: a version byte, a 4-byte type, an 8-byte size, then guid
  // and name as strings.
  m_scanner.m_lstSignatures.push_back(Sig(eSigExecutable, 0, L"g", L"x"));
  ASSERT_EQ(Store("signatures.dat", false), eUseOk);
  EXPECT_EQ(
      toHex(readFile(Path("signatures.dat"))),
      toHex(hex("01 00 00 00 01 | 01 | 00 00 00 01 | 00 00 00 00 00 00 00 00 | "
                "00 00 00 00 00 00 00 01 00 00 00 67 | 00 00 00 00 00 00 00 01 00 00 00 78")));
}

TEST_F(CacheFilesTest, SignaturesRoundTrip) {
  // The values sit at the edges of the format: a size above 32 bits, the largest 64-bit size, an
  // empty guid, a 3000-character name and characters outside ASCII.
  std::vector<CUseSignature> const sigs = {
      Sig(eSigExecutable, 123456789012ull, L"guid-1", L"/opt/a b/\u00e9x\U0001F600"),
      Sig(eSigClassName, 0, L"guid-3", L"com.example.Main"),
      Sig(eSigJarFile, ~0ull, L"", std::wstring(3000, L'j').c_str()),
      Sig(eSigExecutable, 1, L"guid-1", L"/opt/a b/\u00e9x\U0001F600"),  // duplicates stay
  };
  m_scanner.m_lstSignatures.assign(sigs.begin(), sigs.end());
  ASSERT_EQ(Store("signatures.dat", false), eUseOk);
  std::string stored = readFile(Path("signatures.dat"));

  CUseScanner fresh;
  fresh.m_strCacheDir = m_scanner.m_strCacheDir;
  fresh.m_strExploiter = m_scanner.m_strExploiter;
  ASSERT_EQ(fresh.LoadSignatures(), eUseOk);
  // m_eSigType becomes the highest type in the list, not the last one: the final record here is
  // eSigExecutable.
  EXPECT_EQ(fresh.m_eSigType, eSigClassName);
  ASSERT_EQ(fresh.m_lstSignatures.size(), sigs.size());
  auto it = fresh.m_lstSignatures.begin();
  for (CUseSignature const& sig : sigs) {
    EXPECT_EQ(it->m_eType, sig.m_eType);
    EXPECT_EQ(it->m_nSize, sig.m_nSize);
    EXPECT_EQ(it->m_strGuid.wide(), sig.m_strGuid.wide());
    EXPECT_EQ(it->m_strName.wide(), sig.m_strName.wide());
    ++it;
  }
  m_scanner.m_lstSignatures = fresh.m_lstSignatures;
  ASSERT_EQ(Store("signatures.dat", false), eUseOk);
  EXPECT_EQ(readFile(Path("signatures.dat")), stored);
}

// Types the program never writes still load as stored; the highest counts
// as a signed number.
TEST_F(CacheFilesTest, UnknownSignatureTypesLoadAsStored) {
  std::string const bytes = hex("01 00 00 00 03") + "\x01" + Be(0xffffffffu, 4) + Be(0, 8) +
                            Str(L"g") + Str(L"a") + "\x01" + Be(2, 4) + Be(0, 8) + Str(L"g") +
                            Str(L"b") + "\x01" + Be(0x00010055u, 4) + Be(0, 8) + Str(L"g") +
                            Str(L"c");
  writeFile(Path("signatures.dat"), bytes);
  ASSERT_EQ(m_scanner.LoadSignatures(), eUseOk);
  ASSERT_EQ(m_scanner.m_lstSignatures.size(), 3u);
  // 0xffffffff is read as -1, so it loses to 0x00010055 when the highest type is picked; compared
  // as unsigned it would win.
  EXPECT_EQ(static_cast<int>(m_scanner.m_lstSignatures.front().m_eType), -1);
  EXPECT_EQ(static_cast<int>(m_scanner.m_eSigType), 0x00010055);
  ASSERT_EQ(Store("signatures.dat", false), eUseOk);
  EXPECT_EQ(readFile(Path("signatures.dat")), bytes);
}

// Cut at every length: the whole records before the cut stay loaded.
TEST_F(CacheFilesTest, DamagedSignaturesFile) {
  std::vector<CUseSignature> const sigs = {Sig(eSigExecutable, 1, L"a", L"/a"),
                                           Sig(eSigClassName, 0, L"b", L"B"),
                                           Sig(eSigJarFile, 2, L"c", L"/c.jar")};
  std::vector<size_t> ends;  // where each record ends
  // Stores the list after each addition to learn where records end. With 41, 37 and 57 bytes
  // behind the 5-byte header, the ends are 46, 83 and 140.
  for (CUseSignature const& sig : sigs) {
    m_scanner.m_lstSignatures.push_back(sig);
    ASSERT_EQ(Store("signatures.dat", false), eUseOk);
    ends.push_back(readFile(Path("signatures.dat")).size());
  }
  std::string const good = readFile(Path("signatures.dat"));
  EXPECT_EQ(good.size(), 5u + 41 + 37 + 57);
  // Cuts at a record's end fail too, because the header still promises three: at 83 bytes two
  // records load and the third is missing. A new scanner for each cut makes the list hold only
  // what this load added.
  for (size_t length = 0; length < good.size(); ++length) {
    writeFile(Path("signatures.dat"), good.substr(0, length));
    CUseScanner scanner;
    scanner.m_strCacheDir = m_scanner.m_strCacheDir;
    scanner.m_strExploiter = L"x";
    m_capture.clear();
    ASSERT_EQ(scanner.LoadSignatures(), eUseErrOutputFileReading) << length;
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= length) ++whole;
    EXPECT_EQ(scanner.m_lstSignatures.size(), whole) << length;
    EXPECT_EQ(
        m_capture.failures(),
        std::vector<std::string>{"MID Loading signatures failed code=eUseErrOutputFileReading"});
  }

  // Offset 18 is the first record's guid count: 5 header bytes, then version, type and size with 1
  // + 4 + 8. A record count that is too high fails after the records that exist; one that is too
  // low, or bytes behind the last record, just leaves the rest unread.
  struct Case {
    char const* what;
    std::string bytes;
    eUseResult rc;
    size_t loaded;
  } const cases[] = {
      {"file version 2", "\x02" + good.substr(1), eUseSerializeUnknownVersion, 0},
      {"file version 0", std::string(1, '\0') + good.substr(1), eUseSerializeUnknownVersion, 0},
      {"second record version 2", good.substr(0, ends[0]) + "\x02" + good.substr(ends[0] + 1),
       eUseErrOutputFileReading, 1},
      {"count above the records", hex("01 00 00 00 04") + good.substr(5), eUseErrOutputFileReading,
       3},
      {"huge count", hex("01 ff ff ff ff") + good.substr(5), eUseErrOutputFileReading, 3},
      {"huge string count", good.substr(0, 18) + hex("00 00 00 00 7f ff ff ff") + good.substr(26),
       eUseErrOutputFileReading, 0},
      {"count below the records", hex("01 00 00 00 01") + good.substr(5), eUseOk, 1},
      {"bytes behind", good + "junk", eUseOk, 3},
  };
  for (Case const& c : cases) {
    writeFile(Path("signatures.dat"), c.bytes);
    CUseScanner scanner;
    scanner.m_strCacheDir = m_scanner.m_strCacheDir;
    scanner.m_strExploiter = L"x";
    EXPECT_EQ(scanner.LoadSignatures(), c.rc) << c.what;
    EXPECT_EQ(scanner.m_lstSignatures.size(), c.loaded) << c.what;
  }
}

TEST_F(CacheFilesTest, MissingOrUnopenableFiles) {
  EXPECT_EQ(m_scanner.LoadSignatures(), eUseCacheFileSignaturesDontExist);
  EXPECT_EQ(m_scanner.LoadCpuThreshold(), eUseCacheFileSignaturesDontExist);
  // The links' target exists and is readable, so only the link itself can make opening fail. Error
  // 40 is ELOOP on Linux, which open() gives for a link it was told not to follow.
  writeFile(m_tmp.file("target"), kUsage71);
  ASSERT_EQ(::symlink(m_tmp.file("target").c_str(), Path("signatures.dat").c_str()), 0);
  ASSERT_EQ(::symlink(m_tmp.file("target").c_str(), Path("threshold.dat").c_str()), 0);
  EXPECT_EQ(m_scanner.LoadSignatures(), eUseSerializeUnableToOpenFile);
  EXPECT_EQ(m_scanner.LoadCpuThreshold(), eUseSerializeUnableToOpenFile);
  EXPECT_EQ(m_capture.failures(),
            (std::vector<std::string>{
                "MID Signatures file doesn't exist",
                "MID Threshold file doesn't exist",
                "MID unable to open file (errno=40)",
                "MID Opening signatures file failed code=eUseSerializeUnableToOpenFile",
                "MID unable to open file (errno=40)",
                "MID Opening threshold file failed code=eUseSerializeUnableToOpenFile",
            }));
}

TEST_F(CacheFilesTest, ThresholdFile) {
  // This file is a bare string without a version byte, and a failed load must keep the old
  // setting. The short text is 15 of the 16 bytes that 25 needs. The huge count is 2^32, whose
  // lower 32 bits are 0, so a loader that kept only those would take it for an empty text.
  struct Case {
    char const* what;
    std::string bytes;
    eUseResult rc;
    std::wstring value;
  } const cases[] = {
      {"empty text", hex("00 00 00 00 00 00 00 00"), eUseOk, L""},
      {"a percentage", Str(L"25"), eUseOk, L"25"},
      {"bytes behind", Str(L"7") + "xyz", eUseOk, L"7"},
      {"empty file", "", eUseErrOutputFileReading, L"old"},
      {"short count", hex("00 00 00 00 00 00 00"), eUseErrOutputFileReading, L"old"},
      {"short text", Str(L"25").substr(0, 15), eUseErrOutputFileReading, L"old"},
      {"huge count", hex("00 00 00 01 00 00 00 00 00 00 00 31"), eUseErrOutputFileReading, L"old"},
  };
  for (Case const& c : cases) {
    writeFile(Path("threshold.dat"), c.bytes);
    m_scanner.m_strCpuThreshold = L"old";
    m_capture.clear();
    EXPECT_EQ(m_scanner.LoadCpuThreshold(), c.rc) << c.what;
    EXPECT_EQ(m_scanner.m_strCpuThreshold.wide(), c.value) << c.what;
    // failures() returns the captured MIN and MID messages whatever they report, so a good load's
    // message appears in it, while a failed load is expected to trace none.
    std::vector<std::string> traces;
    if (c.rc == eUseOk) {
      traces.push_back("MID Retrieved CPU threshold settings " +
                       std::string(static_cast<char const*>(String(c.value.c_str()))));
    }
    EXPECT_EQ(m_capture.failures(), traces) << c.what;
  }
}

TEST_F(CacheFilesTest, UsageFileBytesAndRoundTrip) {
  m_scanner.m_mapUsage[Key(1234, L"g", L"u", L"/p")] = Times(100, 160);
  ASSERT_EQ(Store("usage.dat", true), eUseOk);
  EXPECT_EQ(toHex(readFile(Path("usage.dat"))), toHex(kUsage71));
  EXPECT_EQ(kUsage71.size(), 71u);

  // Several records go out in key order whatever order they came in.
  m_scanner.m_mapUsage.clear();
  // Keys sort by pid and then guid: both records of pid 3 come before pid 20, and guid a comes
  // before b although its user v and path /q are the greater ones.
  m_scanner.m_mapUsage[Key(20, L"a", L"u", L"/p")] = Times(1, 2);
  m_scanner.m_mapUsage[Key(3, L"b", L"u", L"/p")] = Times(3, 4);
  m_scanner.m_mapUsage[Key(3, L"a", L"v", L"/q")] = Times(5, 6);
  ASSERT_EQ(Store("usage.dat", true), eUseOk);
  std::string const stored = readFile(Path("usage.dat"));
  EXPECT_EQ(toHex(stored),
            toHex(hex("01 00 00 00 03") + PairBytes(3, L"a", L"v", L"/q", 5, 6) +
                  PairBytes(3, L"b", L"u", L"/p", 3, 4) + PairBytes(20, L"a", L"u", L"/p", 1, 2)));
  auto const before = m_scanner.m_mapUsage;
  m_scanner.m_mapUsage.clear();
  ASSERT_EQ(LoadUsage(), eUseOk);
  ASSERT_EQ(m_scanner.m_mapUsage.size(), 3u);
  for (auto const& record : before) {
    auto it = m_scanner.m_mapUsage.find(record.first);
    ASSERT_NE(it, m_scanner.m_mapUsage.end());
    EXPECT_EQ(it->second.m_nStartTime, record.second.m_nStartTime);
    EXPECT_EQ(it->second.m_nEndTime, record.second.m_nEndTime);
  }
  ASSERT_EQ(Store("usage.dat", true), eUseOk);
  EXPECT_EQ(readFile(Path("usage.dat")), stored);
  EXPECT_TRUE(m_capture.failures().empty());
}

TEST_F(CacheFilesTest, UsageLoadMergesIntoTheMap) {
  // The same key twice: the later pair wins; then the file overrides the map.
  writeFile(Path("usage.dat"), hex("01 00 00 00 03") + PairBytes(1, L"g", L"u", L"/p", 10, 11) +
                                   PairBytes(2, L"g", L"u", L"/p", 20, 21) +
                                   PairBytes(1, L"g", L"u", L"/p", 30, 31));
  m_scanner.m_mapUsage[Key(2, L"g", L"u", L"/p")] = Times(5, 6);
  m_scanner.m_mapUsage[Key(9, L"g", L"u", L"/p")] = Times(7, 8);
  // Pid 1 ends as 30/31, the later pair in the file; pid 2 goes from 5/6 to the file's 20/21; pid
  // 9, absent from the file, keeps 7/8.
  ASSERT_EQ(LoadUsage(), eUseOk);
  ASSERT_EQ(m_scanner.m_mapUsage.size(), 3u);
  EXPECT_EQ(m_scanner.m_mapUsage[Key(1, L"g", L"u", L"/p")].m_nStartTime, 30u);
  EXPECT_EQ(m_scanner.m_mapUsage[Key(2, L"g", L"u", L"/p")].m_nEndTime, 21u);
  EXPECT_EQ(m_scanner.m_mapUsage[Key(9, L"g", L"u", L"/p")].m_nEndTime, 8u);
}

// A damaged usage.dat adds none of its records and is no failure; a wrong
// file version is.
TEST_F(CacheFilesTest, DamagedUsageFile) {
  std::string const good = hex("01 00 00 00 03") + PairBytes(1, L"g", L"u", L"/p", 1, 2) +
                           PairBytes(2, L"g", L"u", L"/p", 3, 4) +
                           PairBytes(3, L"g", L"u", L"/p", 5, 6);
  auto expectUnchanged = [this](char const* what, size_t length) {
    ASSERT_EQ(m_scanner.m_mapUsage.size(), 1u) << what << " " << length;
    EXPECT_EQ(m_scanner.m_mapUsage.begin()->first.m_nPid, 99u);
    EXPECT_EQ(m_scanner.m_mapUsage.begin()->second.m_nEndTime, 8u);
  };
  // Unlike signatures, usage records are taken all or none: a cut at 71 bytes leaves the first
  // pair whole, yet it is not added. Even an empty file counts as damage, returns eUseOk and gives
  // the warning once.
  for (size_t length = 0; length < good.size(); ++length) {
    writeFile(Path("usage.dat"), good.substr(0, length));
    m_scanner.m_mapUsage.clear();
    m_scanner.m_mapUsage[Key(99, L"g", L"u", L"/p")] = Times(7, 8);
    m_capture.clear();
    ASSERT_EQ(LoadUsage(), eUseOk) << length;
    expectUnchanged("cut", length);
    EXPECT_EQ(m_capture.failures(), std::vector<std::string>{kWarning}) << length;
  }
  // The second pair starts at 5 + 66 = 71 with its key version, and its times version lies 49
  // bytes on, at 120. Offset 6 is the first guid's count. The last case sets it to 0x100000001:
  // its lower 32 bits are 1, the guid's real length, so a count narrowed to 32 bits would load
  // without complaint.
  size_t const pair = 66;
  struct Case {
    char const* what;
    std::string bytes;
    eUseResult rc;
    bool warned;
  } const cases[] = {
      {"file version 2", "\x02" + good.substr(1), eUseSerializeUnknownVersion, false},
      {"key record version 2", good.substr(0, 5 + pair) + "\x02" + good.substr(6 + pair), eUseOk,
       true},
      {"timestamps record version 0",
       good.substr(0, 5 + pair + 49) + std::string(1, '\0') + good.substr(6 + pair + 49), eUseOk,
       true},
      {"huge count", hex("01 ff ff ff ff") + good.substr(5), eUseOk, true},
      {"huge string count", good.substr(0, 6) + hex("00 00 00 00 ff ff ff ff") + good.substr(14),
       eUseOk, true},
      {"count of 2^32 characters",
       good.substr(0, 6) + hex("00 00 00 01 00 00 00 01") + good.substr(14), eUseOk, true},
  };
  for (Case const& c : cases) {
    writeFile(Path("usage.dat"), c.bytes);
    m_scanner.m_mapUsage.clear();
    m_scanner.m_mapUsage[Key(99, L"g", L"u", L"/p")] = Times(7, 8);
    m_capture.clear();
    EXPECT_EQ(LoadUsage(), c.rc) << c.what;
    expectUnchanged(c.what, 0);
    EXPECT_EQ(m_capture.failures().size(), c.warned ? 1u : 0u) << c.what;
  }
}

// A usage.dat that cannot be read is not a damaged one: its records are
// still there, so the load fails instead of discarding them.
TEST_F(CacheFilesTest, UsageFileThatCannotBeReadIsNoDamage) {
  writeFile(Path("usage.dat"), kUsage71);
  struct {
    int err;
    eUseResult rc;
    size_t records;
    std::vector<std::string> failures;
  } const cases[] = {
      {EIO, eUseErrOutputFileReading, 0, {"MID unable to read file (errno=5)"}},
      {EINTR, eUseOk, 1, {}},  // the read is made again
  };
  for (auto const& c : cases) {
    m_scanner.m_mapUsage.clear();
    m_capture.clear();
    CUseSerializer s;
    ASSERT_EQ(s.Open(Path("usage.dat").c_str(), "rb"), eUseOk);
    // Made after Open(), so the fault meets the read. The EIO case must not trace the discard
    // warning, since that would mean the records were given up.
    testutil::FaultFileOps faults;
    faults.FailAt(1, c.err);
    EXPECT_EQ(m_scanner.SerializeUsage(s, false), c.rc) << c.err;
    EXPECT_EQ(m_scanner.m_mapUsage.size(), c.records) << c.err;
    EXPECT_EQ(m_capture.failures(), c.failures) << c.err;
  }
}

TEST_F(CacheFilesTest, EndedEntries) {
  {
    CUseSerializer s;
    ASSERT_EQ(s.Open(Path("usageend.dat").c_str(), "ab"), eUseOk);
    ASSERT_EQ(Append(s, Key(1234, L"g", L"u", L"/p"), Times(100, 160)), eUseOk);
    ASSERT_EQ(s.Flush(), eUseOk);
    EXPECT_EQ(toHex(readFile(Path("usageend.dat"))), toHex(kEntry67));
    ASSERT_EQ(Append(s, Key(7, L"h", L"root", L"/q"), Times(1, 2)), eUseOk);
    ASSERT_EQ(s.Close(), eUseOk);
  }
  std::string const two = readFile(Path("usageend.dat"));
  EXPECT_EQ(toHex(two), toHex(kEntry67 + "\x01" + PairBytes(7, L"h", L"root", L"/q", 1, 2)));

  std::vector<CUseUsageKey> keys;
  std::vector<CUseUsageTimestamps> times;
  ASSERT_EQ(ReadEnded(keys, times), eUseOk);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(SameKey(keys[0], Key(1234, L"g", L"u", L"/p")));
  EXPECT_EQ(times[0].m_nEndTime, 160u);
  EXPECT_TRUE(SameKey(keys[1], Key(7, L"h", L"root", L"/q")));

  // Cut at every length: whole entries load, a partial one is a read failure.
  for (size_t length = 0; length < two.size(); ++length) {
    writeFile(Path("usageend.dat"), two.substr(0, length));
    keys.clear();
    times.clear();
    eUseResult rc = ReadEnded(keys, times);
    // The file has no record count, so a cut between entries looks like a complete file: 0 bytes
    // and 67 bytes both read well. Every other length below the full 146 breaks inside an entry,
    // and only the first of the two can be whole.
    bool boundary = length == 0 || length == kEntry67.size();
    EXPECT_EQ(rc, boundary ? eUseOk : eUseErrOutputFileReading) << length;
    EXPECT_EQ(keys.size(), length < kEntry67.size() ? 0u : 1u) << length;
  }

  // Byte 0 is the entry's version, byte 1 the key record's and byte 50 (1 + 49) the times
  // record's. Only a wrong entry version is returned as such; a wrong version further in counts as
  // a failed read.
  struct Case {
    char const* what;
    std::string bytes;
    eUseResult rc;
  } const cases[] = {
      {"entry version 2", "\x02" + kEntry67.substr(1), eUseSerializeUnknownVersion},
      {"key record version 2", "\x01\x02" + kEntry67.substr(2), eUseErrOutputFileReading},
      {"timestamps record version 2", kEntry67.substr(0, 50) + "\x02" + kEntry67.substr(51),
       eUseErrOutputFileReading},
      {"huge string count",
       kEntry67.substr(0, 2) + hex("00 00 00 00 ff ff ff ff") + kEntry67.substr(10),
       eUseErrOutputFileReading},
  };
  for (Case const& c : cases) {
    writeFile(Path("usageend.dat"), c.bytes);
    CUseSerializer s;
    ASSERT_EQ(s.Open(Path("usageend.dat").c_str(), "rb"), eUseOk);
    CUseUsageKey key = Key(5, L"keep", L"keep", L"keep");
    CUseUsageTimestamps ts = Times(5, 5);
    EXPECT_EQ(m_scanner.SerializeUsageEnd(s, key, ts, false), c.rc) << c.what;
    // An unknown entry version must be found before key and times are touched; for failures
    // further in, their content is not checked.
    if (c.rc == eUseSerializeUnknownVersion) {
      EXPECT_TRUE(SameKey(key, Key(5, L"keep", L"keep", L"keep")));
      EXPECT_EQ(ts.m_nStartTime, 5u);
    }
  }
}

TEST_F(CacheFilesTest, EndedEntryThatCannotBeWritten) {
  CUseSerializer s;
  ASSERT_EQ(s.Open("/dev/full", "ab"), eUseOk);
  EXPECT_EQ(Append(s, Key(1, L"g", L"u", L"/p"), Times(1, 2)), eUseOk);  // buffered
  // The write error shows at the flush and then sticks: the next append fails at once instead of
  // being buffered like the first. A serializer that was never opened gives the same code.
  EXPECT_EQ(s.Flush(), eUseErrOutputFileWriting);
  EXPECT_EQ(Append(s, Key(1, L"g", L"u", L"/p"), Times(1, 2)), eUseErrOutputFileWriting);
  CUseSerializer closed;
  EXPECT_EQ(Append(closed, Key(1, L"g", L"u", L"/p"), Times(1, 2)), eUseErrOutputFileWriting);
}

// Every loader on random bytes: a result of its table, never a crash.
TEST_F(CacheFilesTest, RandomBytes) {
  std::mt19937 random(12345);
  for (int round = 0; round < 800; ++round) {
    std::string bytes(random() % 160, '\0');
    // About three bytes in four are 0, 1 or 2, and about half of the non-empty inputs get version
    // 1 in front, so many pass the first checks and reach the counts and strings.
    for (char& b : bytes) b = static_cast<char>(random() % 4 == 0 ? random() : random() % 3);
    if (!bytes.empty() && random() % 2) bytes[0] = 1;
    for (char const* name : {"signatures.dat", "threshold.dat", "usage.dat", "usageend.dat"}) {
      writeFile(Path(name), bytes);
    }
    CUseScanner scanner;
    scanner.m_strCacheDir = m_scanner.m_strCacheDir;
    scanner.m_strExploiter = L"x";
    eUseResult rc = scanner.LoadSignatures();
    EXPECT_TRUE(rc == eUseOk || rc == eUseErrOutputFileReading || rc == eUseSerializeUnknownVersion)
        << round;
    rc = scanner.LoadCpuThreshold();
    // No version result is allowed here, as the threshold file has no version byte; nor is a read
    // failure for usage.dat below, where damage is only warned about.
    EXPECT_TRUE(rc == eUseOk || rc == eUseErrOutputFileReading) << round;
    m_scanner.m_mapUsage.clear();
    rc = LoadUsage();
    EXPECT_TRUE(rc == eUseOk || rc == eUseSerializeUnknownVersion) << round;
    std::vector<CUseUsageKey> keys;
    std::vector<CUseUsageTimestamps> times;
    rc = ReadEnded(keys, times);
    EXPECT_TRUE(rc == eUseOk || rc == eUseErrOutputFileReading || rc == eUseSerializeUnknownVersion)
        << round;
  }
}

// A small tmpfs that fills up.
class CacheFilesFullDiskTest : public CacheFilesTest {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("to mount a tmpfs");
    // Mounted before the base SetUp() makes its directory x, which a later mount over the same
    // path would hide.
    m_disk.reset(new testutil::Tmpfs(m_tmp.path()));
    if (!m_disk->mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    CacheFilesTest::SetUp();
  }
  void FillUp() { m_disk->fill(); }
  // Destroyed before the base class's m_tmp, so the disk object is gone before the directory it
  // was mounted on.
  std::unique_ptr<testutil::Tmpfs> m_disk;
};

// An entry that only partly fits is cut away again; the next one that fits
// lands right behind the last whole entry.
TEST_F(CacheFilesFullDiskTest, FailedEndedEntryLeavesNoPartOfIt) {
  // The file ends at 4066, so when the disk is full 30 of the entry's 67 bytes still fit in the
  // page it already owns.
  std::string const head(4096 - 30, 'h');  // 30 bytes left in its last page
  writeFile(Path("usageend.dat"), head);
  FillUp();
  CUseSerializer s;
  ASSERT_EQ(s.Open(Path("usageend.dat").c_str(), "ab"), eUseOk);
  long long before = s.Tell();
  ASSERT_EQ(Append(s, Key(1234, L"g", L"u", L"/p"), Times(100, 160)), eUseOk);
  EXPECT_EQ(s.Flush(), eUseErrOutputFileWriting);
  EXPECT_EQ(readFile(Path("usageend.dat")).size(), 4096u);  // the part that fitted
  // Besides cutting the file, TruncateTo() must clear the write error, or the append below would
  // be refused as it is after a failed flush on /dev/full.
  ASSERT_EQ(s.TruncateTo(before), eUseOk);
  EXPECT_EQ(readFile(Path("usageend.dat")), head);
  ASSERT_EQ(::unlink(m_tmp.file("filler").c_str()), 0);
  EXPECT_EQ(Append(s, Key(1234, L"g", L"u", L"/p"), Times(100, 160)), eUseOk);
  EXPECT_EQ(s.Sync(), eUseOk);
  EXPECT_EQ(s.Close(), eUseOk);
  EXPECT_EQ(readFile(Path("usageend.dat")), head + kEntry67);
}

TEST_F(CacheFilesFullDiskTest, FailedStoreKeepsTheOldFiles) {
  writeFile(Path("usage.dat"), kUsage71);
  writeFile(Path("signatures.dat"), hex("01 00 00 00 00"));
  // A usage record here takes 66 + 99 * 4 = 462 bytes, so 3000 make about 1.4 MB: too much for the
  // buffer and the disk, and the store fails during writing.
  for (int i = 0; i < 3000; ++i) {  // past the write buffer
    m_scanner.m_mapUsage[Key(i, L"g", std::wstring(100, L'u').c_str(), L"/p")] = Times(1, 2);
    m_scanner.m_lstSignatures.push_back(
        Sig(eSigExecutable, 0, L"g", std::wstring(100, L'n').c_str()));
  }
  EXPECT_EQ(Store("usage.dat", true), eUseErrOutputFileWriting);
  EXPECT_EQ(Store("signatures.dat", false), eUseErrOutputFileWriting);
  // One record of each kind is left, which fits in the buffer; with the disk full, error 28
  // (ENOSPC) then comes only when Close() writes it out. That path traces a message, while the
  // earlier write failures trace none.
  m_scanner.m_mapUsage.erase(m_scanner.m_mapUsage.begin(),
                             std::next(m_scanner.m_mapUsage.begin(), 2999));
  m_scanner.m_lstSignatures.resize(1);
  FillUp();
  EXPECT_EQ(Store("usage.dat", true), eUseSerializeUnableToCloseFile);  // seen at Close() only
  EXPECT_EQ(Store("signatures.dat", false), eUseSerializeUnableToCloseFile);
  EXPECT_EQ(readFile(Path("usage.dat")), kUsage71);
  EXPECT_EQ(toHex(readFile(Path("signatures.dat"))), "01 00 00 00 00");
  EXPECT_EQ(Entries(m_tmp.file("x")), (std::vector<std::string>{"signatures.dat", "usage.dat"}));
  EXPECT_EQ(m_capture.failures(),
            (std::vector<std::string>{"MID unable to close file (errno=28)",
                                      "MID unable to close file (errno=28)"}));
}

}  // namespace
