/*
 * Checks CUseReport by the bytes it leaves in a file or on standard output: layout, escaping, gzip
 * output, and what each kind of failure returns. The layout tests go through ReportOf(), which
 * writes records, lets the report be destroyed and reads the file back after a schema check;
 * ReadBack() then parses a document again. Records wait in a buffer, so the tests read the output
 * only once the report is closed or destroyed.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "FaultFileOps.h"
#include "ReportFixtures.h"
#include "TestUtil.h"
#include "UseReport.h"
#include "Xml.h"

using testutil::readFile;
using testutil::TempDir;

namespace {

// Decodes gzip data; `ended` tells whether the stream's trailer was reached.
// Data cut after a sync flush decodes up to the cut.
std::string Gunzip(std::string const& data, bool* ended = nullptr) {
  z_stream z{};
  // 15 is the largest window, and the added 16 makes zlib accept a gzip wrapper only, so plain
  // text or a bare zlib stream fails instead of decoding.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  char buf[65536];
  // Each round hands inflate() an empty buffer and keeps the part it filled. When the input runs
  // out before the trailer, a round without progress gives Z_BUF_ERROR and ends the loop with the
  // text so far kept.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  if (ended != nullptr) *ended = rc == Z_STREAM_END;
  inflateEnd(&z);
  return out;
}

// What reaches standard output (descriptor 1) while the capture lives.
class StdoutCapture {
 public:
  std::string text() const { return readFile(m_tmp.file("stdout")); }

 private:
  // Must stay declared above m_redirect: members are built in this order, and the redirection
  // needs the directory's path. They are destroyed in reverse, so the redirection ends before the
  // directory object does.
  TempDir m_tmp;
  testutil::StdoutToFile m_redirect{m_tmp.file("stdout")};
};

// ----------------------------------------------------------------- CUseReport

std::string const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Gives the document for records of guid, user and path. `numbers` holds start, end and pid for
// each record in turn, so record 1 takes numbers[3] to numbers[5]; a list that is not empty needs
// three per record. Left empty, every record gets 100, 160 and 42.
std::string ReportOf(std::vector<std::vector<String>> const& records,
                     std::vector<unsigned long long> const& numbers = {}) {
  TempDir tmp;
  std::string path = tmp.file("report.xml");
  {
    // The inner block destroys the report before the file is read; without a CloseReport() call it
    // is the destructor that writes the closing line.
    CUseReport report;
    EXPECT_EQ(report.OpenReport(String(path.c_str()), false), eUseOk);
    for (size_t i = 0; i < records.size(); ++i) {
      auto const& r = records[i];
      unsigned long long const* n = numbers.empty() ? nullptr : &numbers[3 * i];
      EXPECT_EQ(report.AddRecord(r[0], r[1], r[2], n ? n[0] : 100, n ? n[1] : 160, n ? n[2] : 42),
                eUseOk);
    }
  }
  EXPECT_EQ(fixtures::SchemaErrors(readFile(path)), "");
  return readFile(path);
}

TEST(Report, ExampleDocumentByteForByte) {
  EXPECT_EQ(ReportOf({{"G-17", "alice", "/opt/tool/bin/tool"}}),
            kDeclaration +
                "<UseRecords>\n"
                "   <UseRecord guid=\"G-17\"\n"
                "      StartTime=\"100\"\n"
                "      EndTime=\"160\"\n"
                "      Path=\"/opt/tool/bin/tool\"\n"
                "      Pid=\"42\"\n"
                "      User=\"alice\"/>\n"
                "</UseRecords>\n");
}

TEST(Report, EmptyDocumentIsThreeLines) {
  EXPECT_EQ(ReportOf({}), kDeclaration + "<UseRecords>\n</UseRecords>\n");
}

TEST(Report, NumbersAreSignedDecimals) {
  // The unsigned values are written as if signed 64-bit: 2^63 - 1 is the last positive one, 2^63
  // turns into the lowest negative number and 2^64 - 1 into -1.
  struct {
    unsigned long long value;
    char const* text;
  } const cases[] = {
      {0, "0"},
      {7, "7"},
      {1766415733, "1766415733"},
      {9223372036854775807ULL, "9223372036854775807"},
      {9223372036854775808ULL, "-9223372036854775808"},
      {18446744073709551615ULL, "-1"},
  };
  for (auto const& c : cases) {
    std::string doc = ReportOf({{"g", "u", "/p"}}, {c.value, c.value, c.value});
    std::string v = std::string("=\"") + c.text + "\"\n";
    EXPECT_NE(doc.find("      StartTime" + v + "      EndTime" + v), std::string::npos) << doc;
    EXPECT_NE(doc.find("      Pid" + v), std::string::npos) << doc;
  }
}

// The attribute values a reader (expat) gets back from the document.
std::vector<String> ReadBack(std::string const& doc) {
  ParseNodeSink sink;
  XmlVexParser parser(doc.data(), doc.size(), sink);
  EXPECT_EQ(parser.getErrorCount(), 0) << parser.getErrorText() << "\n" << doc;
  std::vector<String> values;
  if (sink.root() == nullptr) return values;
  std::list<Node*> const* children = nullptr;
  sink.root()->getChildren(&children);
  if (children == nullptr || children->empty()) return values;
  for (char const* name : {"guid", "Path", "User"}) {
    String value;
    EXPECT_EQ(children->front()->getAttributes().getEntry(String(name), value), 0) << name;
    values.push_back(value);
  }
  return values;
}

TEST(Report, TextValuesAreEscapedAndReadBackUnchanged) {
  std::string const fffd = "\xEF\xBF\xBD";
  // Line breaks and tabs go out as character references because a parser turns raw ones in an
  // attribute into spaces. Characters XML 1.0 forbids, such as \x01 or U+FFFE, and bytes that are
  // not UTF-8 become U+FFFD one by one: in "bad\xff\xc3(" both \xff and the lead byte \xc3 are
  // replaced, while the '(' that cannot continue it stays.
  struct {
    String value;
    std::string written;   // between the quotes
    std::string readBack;  // UTF-8 of what a reader gets
  } const cases[] = {
      {"plain-guid_1.0", "plain-guid_1.0", "plain-guid_1.0"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&b<c>d"},
      {"say \"hi\" it's", "say &quot;hi&quot; it&apos;s", "say \"hi\" it's"},
      {"l1\nl2\tt\r", "l1&#10;l2&#9;t&#13;", "l1\nl2\tt\r"},
      {"bell\x01\x1f!", "bell" + fffd + fffd + "!", "bell" + fffd + fffd + "!"},
      {"bad\xff\xc3(", "bad" + fffd + fffd + "(", "bad" + fffd + fffd + "("},
      {"J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {String(L"nc\xFFFE\xFFFF."), "nc" + fffd + fffd + ".", "nc" + fffd + fffd + "."},
      {"", "", ""},
  };
  for (auto const& c : cases) {
    std::string doc = ReportOf({{c.value, c.value, c.value}});
    SCOPED_TRACE(doc);
    EXPECT_NE(doc.find("<UseRecord guid=\"" + c.written + "\"\n"), std::string::npos);
    EXPECT_NE(doc.find("Path=\"" + c.written + "\"\n"), std::string::npos);
    EXPECT_NE(doc.find("User=\"" + c.written + "\"/>\n"), std::string::npos);
    for (String const& v : ReadBack(doc)) {
      EXPECT_EQ(std::string(static_cast<char const*>(v)), c.readBack);
    }
  }
}

TEST(Report, StandardOutputByAnyCaseOfStdoutIgnoresZip) {
  for (char const* name : {"", "stdout", "StdOut", "STDOUT"}) {
    StdoutCapture out;
    {
      CUseReport report;
      EXPECT_EQ(report.OpenReport(String(name), true), eUseOk);
      EXPECT_EQ(report.AddRecord("g", "u", "/p", 1, 2, 3), eUseOk);
    }
    // Compressed output would not begin with the declaration, so this shows that the zip argument
    // was ignored.
    EXPECT_EQ(out.text().substr(0, kDeclaration.size()), kDeclaration) << name;
    EXPECT_EQ(fixtures::SchemaErrors(out.text()), "") << name;
  }
}

// Standard output goes through the file seam like a report file: an
// interrupted write is made again, a failed one fails the report.
TEST(Report, StandardOutputWritesAreMadeAgainOrFailTheReport) {
  // Writes one record to captured standard output, with or without a fault, and returns the text.
  // The results of AddRecord() and CloseReport() are handed out separately because the small
  // record only reaches write() at the close.
  auto write = [](testutil::FaultFileOps* faults, int err, eUseResult& added, eUseResult& closed) {
    StdoutCapture out;
    {
      if (faults != nullptr) faults->FailFirstAt(1, "write", err);
      CUseReport report;
      EXPECT_EQ(report.OpenReport(String(""), false), eUseOk);  // buffered
      added = report.AddRecord("g", "u", "/p", 1, 2, 3);
      closed = report.CloseReport();
    }
    return out.text();
  };
  eUseResult added, closed;
  std::string const doc = write(nullptr, 0, added, closed);
  ASSERT_EQ(closed, eUseOk);
  EXPECT_EQ(fixtures::SchemaErrors(doc), "");
  struct {
    int err;
    eUseResult closed;
    char const* written;  // null: the whole document
  } const cases[] = {
      {EINTR, eUseOk, nullptr},
      {EIO, eUseErrOutputFileWriting, ""},
      {EPIPE, eUseErrOutputFileWriting, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.err);
    testutil::FaultFileOps faults;
    std::string text = write(&faults, c.err, added, closed);
    EXPECT_TRUE(faults.Failed());
    EXPECT_EQ(added, eUseOk);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(text, c.written ? c.written : doc);
  }
}

TEST(Report, ZipFileHoldsTheSameDocumentCompressed) {
  TempDir tmp;
  std::string path = tmp.file("report");
  {
    CUseReport report;
    ASSERT_EQ(report.OpenReport(String(path.c_str()), true), eUseOk);
    ASSERT_EQ(report.AddRecord("G-17", "alice", "/opt/tool/bin/tool", 100, 160, 42), eUseOk);
  }
  bool ended = false;
  EXPECT_EQ(Gunzip(readFile(path), &ended), ReportOf({{"G-17", "alice", "/opt/tool/bin/tool"}}));
  EXPECT_TRUE(ended);
}

TEST(Report, UnopenableFileLeavesTheClosingLineOnStandardOutput) {
  TempDir tmp;
  StdoutCapture out;
  {
    // The directory is absent, so opening fails; the report then has standard output as its
    // target, and its destructor still writes the closing line there.
    CUseReport report;
    EXPECT_EQ(report.OpenReport(String(tmp.file("missing/report.xml").c_str()), false),
              eUseReportUnableToOpenFile);
  }
  EXPECT_EQ(out.text(), "</UseRecords>\n");
  EXPECT_FALSE(testutil::exists(tmp.file("missing")));
}

TEST(Report, WriteFailureFailsTheRecordAndTheClose) {
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "gzip" : "plain");
    {
      // /dev/full opens normally and refuses each write with ENOSPC, so the error shows only when
      // buffered data is written out.
      CUseReport report;
      ASSERT_EQ(report.OpenReport(String("/dev/full"), zip), eUseOk);  // still buffered
      EXPECT_EQ(report.CloseReport(), eUseErrOutputFileWriting);
      EXPECT_EQ(report.CloseReport(), eUseErrOutputFileWriting);  // the first result again
    }
    {
      CUseReport report;
      ASSERT_EQ(report.OpenReport(String("/dev/full"), zip), eUseOk);
      int added = 0;
      while (added < 1000000 && report.AddRecord("g", "u", "/p", 1, 2, 3) == eUseOk) ++added;
      EXPECT_LT(added, 1000000);
    }
  }
}

TEST(Report, CloseReportFinishesOnceAndTheDestructorAddsNothing) {
  TempDir tmp;
  std::string path = tmp.file("report.xml");
  {
    CUseReport report;
    ASSERT_EQ(report.OpenReport(String(path.c_str()), false), eUseOk);
    EXPECT_EQ(report.CloseReport(), eUseOk);
    // Read while the report still exists, so the text is CloseReport()'s work; the same check
    // after the block shows the destructor adding no second closing line.
    EXPECT_EQ(readFile(path), kDeclaration + "<UseRecords>\n</UseRecords>\n");
    EXPECT_EQ(report.CloseReport(), eUseOk);
  }
  EXPECT_EQ(readFile(path), kDeclaration + "<UseRecords>\n</UseRecords>\n");
}

}  // namespace
