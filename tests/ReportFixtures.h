#ifndef RUNTALLY_TESTS_REPORTFIXTURES_H
#define RUNTALLY_TESTS_REPORTFIXTURES_H

// What the report tests share: cache files byte by byte, written and read
// without the program's own serializer (big-endian integers, a string as an
// 8-byte character count and 4 bytes per character), and the report checked
// against its schema.

#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"

namespace fixtures {

inline std::string Be(unsigned long long value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
  return out;
}

inline std::string Str(std::wstring const& text) {
  std::string out = Be(text.size(), 8);
  for (wchar_t c : text) out += Be(static_cast<unsigned long long>(c), 4);
  return out;
}

struct Record {
  unsigned long long pid;
  std::wstring guid, user, path;
  unsigned long long start, end;
};

inline bool operator==(Record const& a, Record const& b) {
  return a.pid == b.pid && a.guid == b.guid && a.user == b.user && a.path == b.path &&
         a.start == b.start && a.end == b.end;
}

// A key record and a timestamps record.
inline std::string Pair(Record const& r) {
  return "\x01" + Str(r.guid) + Str(r.user) + Str(r.path) + Be(r.pid, 8) + "\x01" + Be(r.start, 8) +
         Be(r.end, 8);
}

// usage.dat with the records in the order given.
inline std::string UsageFile(std::vector<Record> const& records) {
  std::string out = "\x01" + Be(records.size(), 4);
  for (auto const& r : records) out += Pair(r);
  return out;
}

// usageend.dat: one entry (a version byte and a pair) per record.
inline std::string EndedFile(std::vector<Record> const& records) {
  std::string out;
  for (auto const& r : records) out += "\x01" + Pair(r);
  return out;
}

// signatures.dat of executable signatures (guid, name), any size.
inline std::string SignaturesFile(std::vector<std::pair<std::wstring, std::wstring>> const& sigs) {
  std::string out = "\x01" + Be(sigs.size(), 4);
  for (auto const& s : sigs) out += "\x01" + Be(1, 4) + Be(0, 8) + Str(s.first) + Str(s.second);
  return out;
}

// The records of a usage.dat; false when it is not one whole usage.dat.
class Reader {
 public:
  explicit Reader(std::string const& bytes) : m_bytes(bytes) {}
  bool UsageFile(std::vector<Record>& out) {
    unsigned long long count;
    if (!Byte(1) || !Num(4, count)) return false;
    for (unsigned long long i = 0; i < count; ++i) {
      Record r;
      if (!Byte(1) || !Text(r.guid) || !Text(r.user) || !Text(r.path) || !Num(8, r.pid) ||
          !Byte(1) || !Num(8, r.start) || !Num(8, r.end)) {
        return false;
      }
      out.push_back(r);
    }
    return m_pos == m_bytes.size();
  }

 private:
  bool Num(int bytes, unsigned long long& value) {
    if (m_bytes.size() - m_pos < static_cast<size_t>(bytes)) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i)
      value = value << 8 | static_cast<unsigned char>(m_bytes[m_pos++]);
    return true;
  }
  bool Byte(unsigned long long expected) {
    unsigned long long v;
    return Num(1, v) && v == expected;
  }
  bool Text(std::wstring& text) {
    unsigned long long n, c = 0;
    if (!Num(8, n) || n > (m_bytes.size() - m_pos) / 4) return false;
    for (unsigned long long i = 0; i < n; ++i) {
      Num(4, c);
      text.push_back(static_cast<wchar_t>(c));
    }
    return true;
  }

  std::string const& m_bytes;
  size_t m_pos = 0;
};

inline std::vector<Record> ReadUsageFile(std::string const& bytes, bool* ok = nullptr) {
  std::vector<Record> records;
  bool whole = Reader(bytes).UsageFile(records);
  if (ok != nullptr) *ok = whole;
  return records;
}

// The attributes of every UseRecord of a report, in document order, each as
// the six texts guid, StartTime, EndTime, Path, Pid, User (still escaped).
inline std::vector<std::vector<std::string>> ReportRecords(std::string const& doc) {
  static char const* const kNames[] = {"guid", "StartTime", "EndTime", "Path", "Pid", "User"};
  std::vector<std::vector<std::string>> records;
  size_t pos = 0;
  while ((pos = doc.find("<UseRecord ", pos)) != std::string::npos) {
    std::vector<std::string> record;
    for (char const* name : kNames) {
      size_t at = doc.find(std::string(name) + "=\"", pos);
      if (at == std::string::npos) break;
      at += std::string(name).size() + 2;
      size_t end = doc.find('"', at);
      record.push_back(doc.substr(at, end - at));
      pos = end;
    }
    records.push_back(record);
  }
  return records;
}

// The Pid of each record of a report, in document order.
inline std::vector<std::string> ReportPids(std::string const& doc) {
  std::vector<std::string> pids;
  for (auto const& r : ReportRecords(doc)) pids.push_back(r.size() > 4 ? r[4] : "?");
  return pids;
}

inline std::string Schema(char const* name) { return testutil::sourceDir() + "/schemas/" + name; }

// xmllint's verdict on a report against the report schema; empty when valid.
inline std::string SchemaErrors(std::string const& doc) {
  testutil::TempDir tmp;
  testutil::writeFile(tmp.file("doc.xml"), doc);
  testutil::RunResult r = testutil::run(
      {"/usr/bin/xmllint", "--noout", "--schema", Schema("userecords.xsd"), tmp.file("doc.xml")});
  return r.status == 0 ? "" : r.err + "\n" + doc;
}

}  // namespace fixtures

#endif
