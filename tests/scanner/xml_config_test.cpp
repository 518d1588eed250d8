// Reading the configuration document into the signature list and the CPU
// threshold text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeProc.h"
#include "TestUtil.h"
#include "UseScanner.h"
#include "Xml.h"
#include "ZoLogWrapper.h"

namespace {

struct Sig {
  eSigType type;
  std::string name;
  std::string guid;
  unsigned long long size;
};

std::vector<Sig> Signatures(CUseScanner const& s) {
  std::vector<Sig> out;
  for (auto const& sig : s.m_lstSignatures) {
    out.push_back({sig.m_eType, static_cast<char const*>(sig.m_strName),
                   static_cast<char const*>(sig.m_strGuid), sig.m_nSize});
  }
  return out;
}

bool operator==(Sig const& a, Sig const& b) {
  return a.type == b.type && a.name == b.name && a.guid == b.guid && a.size == b.size;
}

std::ostream& operator<<(std::ostream& os, Sig const& s) {
  return os << "{" << s.type << "," << s.name << "," << s.guid << "," << s.size << "}";
}

struct LoadCase {
  char const* what;
  std::string document;
  eUseResult result;
  std::vector<Sig> signatures;
  std::string threshold;         // after the load; the key's value was "key"
  std::vector<std::string> mid;  // exactly these MID messages, in order
};

std::string Doc(std::string const& body, std::string const& attrs = "") {
  return "<?xml version=\"1.0\"?>\n<UseSignatures" + attrs + ">" + body + "</UseSignatures>\n";
}

std::vector<LoadCase> Cases() {
  std::string const exe = "<UseSignature guid=\"g1\"><Executable name=\"/bin/a\"/></UseSignature>";
  return {
      {"all three kinds with sizes and a threshold",
       Doc(exe +
               "<UseSignature guid=\"g2\"><JarFile name=\"/l/b.jar\" size=\"42\"/></UseSignature>"
               "<UseSignature guid=\"g3\"><ClassName name=\"com.x.Main\"/></UseSignature>"
               "<UseSignature guid=\"g4\"><Executable name=\"/bin/c\" size=\"-1\"/></UseSignature>",
           " cpuThreshold=\"25%\""),
       eUseOk,
       {{eSigExecutable, "/bin/a", "g1", 0},
        {eSigJarFile, "/l/b.jar", "g2", 42},
        {eSigClassName, "com.x.Main", "g3", 0},
        {eSigExecutable, "/bin/c", "g4", 18446744073709551615ULL}},
       "25%",
       {"Configuring cpuThreshold to 25%"}},
      {"empty list", Doc(""), eUseOk, {}, "key", {}},
      {"an empty threshold attribute replaces the key",
       Doc("", " cpuThreshold=\"\""),
       eUseOk,
       {},
       "",
       {"Configuring cpuThreshold to "}},
      {"found below other elements, the rest ignored",
       "<root><other x=\"1\"><UseSignatures>" + exe +
           "</UseSignatures></other><UseSignatures><bogus/></UseSignatures></root>",
       eUseOk,
       {{eSigExecutable, "/bin/a", "g1", 0}},
       "key",
       {}},
      {"duplicates are kept",
       Doc(exe + exe),
       eUseOk,
       {{eSigExecutable, "/bin/a", "g1", 0}, {eSigExecutable, "/bin/a", "g1", 0}},
       "key",
       {}},
      {"incomplete signatures are skipped",
       Doc("<UseSignature guid=\"\"><Executable name=\"/bin/x\"/></UseSignature>"
           "<UseSignature guid=\"g5\"><Executable size=\"3\"/></UseSignature>" +
           exe),
       eUseOk,
       {{eSigExecutable, "/bin/a", "g1", 0}},
       "key",
       {"wrong params in signature '' - skipping", "wrong params in signature 'g5' - skipping"}},
      {"not well-formed",
       "<UseSignatures><UseSignature></UseSignatures>",
       eUseXmlFileParsingError,
       {},
       "key",
       {"Xml parser returned 1 error(s)"}},
      {"no UseSignatures element",
       "<Config><UseSignature guid=\"g\"/></Config>",
       eUseXmlFileEmptyElement,
       {},
       "key",
       {"'UseSignatures' does't exist in config file"}},
      {"another element after a valid one",
       Doc(exe + "<Other/>", " cpuThreshold=\"5\""),
       eUseXmlFileIllegalOption,
       {{eSigExecutable, "/bin/a", "g1", 0}},
       "5",
       {"Configuring cpuThreshold to 5",
        "Parsing xml signatures failed with code='eUseXmlFileIllegalOption'"}},
      {"missing guid",
       Doc("<UseSignature><Executable name=\"/bin/a\"/></UseSignature>" + exe),
       eUseXmlFileInvalidAttribute,
       {},
       "key",
       {"Parsing xml signatures failed with code='eUseXmlFileInvalidAttribute'"}},
      {"two children",
       Doc("<UseSignature guid=\"g\"><Executable name=\"/a\"/><Executable name=\"/b\"/>"
           "</UseSignature>"),
       eUseXmlFileEmptyElement,
       {},
       "key",
       {"parsing signature 'g' error",
        "Parsing xml signatures failed with code='eUseXmlFileEmptyElement'"}},
      {"no child",
       Doc("<UseSignature guid=\"g\"></UseSignature>"),
       eUseXmlFileEmptyElement,
       {},
       "key",
       {"parsing signature 'g' error",
        "Parsing xml signatures failed with code='eUseXmlFileEmptyElement'"}},
      {"unknown child",
       Doc("<UseSignature guid=\"g\"><Script name=\"/a\"/></UseSignature>"),
       eUseXmlFileIllegalOption,
       {},
       "key",
       {"parsing signature 'g' error",
        "Parsing xml signatures failed with code='eUseXmlFileIllegalOption'"}},
      {"a guid holding a percent sign is traced as it is",
       Doc("<UseSignature guid=\"%s%n\"><Script/></UseSignature>"),
       eUseXmlFileIllegalOption,
       {},
       "key",
       {"parsing signature '%s%n' error",
        "Parsing xml signatures failed with code='eUseXmlFileIllegalOption'"}},
  };
}

TEST(XmlConfig, LoadCases) {
  for (auto const& c : Cases()) {
    testutil::TempDir tmp;
    testutil::writeFile(tmp.file("config.xml"), c.document);
    CUseScanner scanner;
    scanner.SetFilePath(String(tmp.file("config.xml").c_str()));
    scanner.SetCpuThreshold(String("key"));
    testutil::TraceCapture mid;
    EXPECT_EQ(scanner.LoadXmlConfig(), c.result) << c.what;
    EXPECT_EQ(Signatures(scanner), c.signatures) << c.what;
    EXPECT_STREQ(static_cast<char const*>(scanner.m_strCpuThreshold), c.threshold.c_str())
        << c.what;
    EXPECT_EQ(mid.texts("MID"), c.mid) << c.what;
  }
}

TEST(XmlConfig, UnreadableFile) {
  testutil::TempDir tmp;
  CUseScanner scanner;
  std::string path = tmp.file("missing.xml");
  scanner.SetFilePath(String(path.c_str()));
  testutil::TraceCapture mid;
  EXPECT_EQ(scanner.LoadXmlConfig(), eUseXmlFileUnableToRead);
  EXPECT_EQ(mid.texts("MID"),
            std::vector<std::string>{"Is not possible to read '" + path + "' file"});
}

TEST(XmlConfig, ParseSignatureRefusalsAreNotTraced) {
  ParseNodeSink sink;
  std::string doc =
      "<UseSignatures><Other guid=\"g\"><Executable name=\"/a\"/></Other>"
      "<UseSignature><Executable name=\"/a\"/></UseSignature></UseSignatures>";
  XmlVexParser parser(doc.data(), doc.size(), sink);
  ASSERT_EQ(parser.getErrorCount(), 0);
  std::unique_ptr<Node> root(sink.getNode(ParseNodeSink::kUseSignatures));
  ASSERT_TRUE(root);
  std::list<Node*> const* children = nullptr;
  root->getChildren(&children);
  ASSERT_NE(children, nullptr);
  ASSERT_EQ(children->size(), 2u);

  CUseScanner scanner;
  testutil::TraceCapture mid;
  EXPECT_EQ(scanner.ParseXmlSignature(nullptr), eUseErrInternal);
  EXPECT_EQ(scanner.ParseXmlSignature(children->front()), eUseXmlFileIllegalOption);
  EXPECT_EQ(scanner.ParseXmlSignature(children->back()), eUseXmlFileInvalidAttribute);
  EXPECT_TRUE(mid.texts("MID").empty());
  EXPECT_TRUE(scanner.m_lstSignatures.empty());
}

}  // namespace
