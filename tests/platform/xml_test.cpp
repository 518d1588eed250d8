/*
 * Checks the XML parser, the node tree it leaves in a ParseNodeSink, and the UTF8XMLEncoding used
 * to write text back out. Parsing happens in the XmlVexParser constructor, after which the tests
 * read the error count and walk sink.root(), or take a UseSignatures element out with getNode(7),
 * which then belongs to the caller. Refused documents must leave the sink without a tree. The
 * nesting and entity tests run on both sides of their limits, and the last encoding test feeds the
 * output back through the parser.
 */
#include "Xml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::TempDir;

std::list<Node*> const& childrenOf(Node const* node) {
  std::list<Node*> const* children = nullptr;
  // The node lends a pointer to its own list, so the returned reference lasts no longer than the
  // node.
  node->getChildren(&children);
  EXPECT_NE(children, nullptr);
  return *children;
}

std::string attr(Node const* node, char const* name) {
  String value;
  // getEntry returns 0 when the name is found; the marker keeps an absent attribute apart from one
  // with an empty value.
  if (node->getAttributes().getEntry(String(name), value) != 0) return "<absent>";
  return static_cast<char const*>(value);
}

std::string narrow(String const& s) { return static_cast<char const*>(s); }

// The element names of a tree in pre-order, each with its depth:
// "r0 a1 b2 c1".
std::string shape(Node const* node, int depth = 0) {
  std::string out = narrow(node->getName()) + std::to_string(depth);
  // Recurses once per level, so it suits small trees and not the million-level one below.
  for (Node const* child : childrenOf(node)) out += " " + shape(child, depth + 1);
  return out;
}

int parseText(std::string const& doc, ParseNodeSink& sink) {
  // The constructor does the parsing, so the parser can be a temporary; the tree stays in the
  // sink.
  return XmlVexParser(doc.data(), doc.size(), sink).getErrorCount();
}

std::string repeat(std::string const& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Bytes this process has read through read-like calls so far.
long long bytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  // The file holds pairs such as "rchar: 1234", so a word and a number are read in turn; without
  // an rchar entry the result is -1.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// ---- The tree ----

TEST(XmlParser, BuildsElementTreeInDocumentOrderWithAttributes) {
  std::string const doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- leading comment -->\n"
      "<root version='2'>\n"
      "  text is dropped <?pi dropped?>\n"
      "  <a x=\"1\" y=\"&lt;&amp;&quot;\"><b/><!-- c --><c z=\"\"/></a>\n"
      "  <![CDATA[ <notanelement/> ]]>\n"
      "  <d>more text</d>\n"
      "</root>\n";
  ParseNodeSink sink;
  XmlVexParser parser(doc.data(), doc.size(), sink);
  ASSERT_EQ(parser.getErrorCount(), 0) << parser.getErrorText();
  Node const* root = sink.root();
  ASSERT_NE(root, nullptr);
  // Comments, text, processing instructions and CDATA leave no node, not even for the markup-like
  // text inside the CDATA section.
  EXPECT_EQ(shape(root), "root0 a1 b2 c2 d1");
  EXPECT_EQ(attr(root, "version"), "2");
  Node const* a = childrenOf(root).front();
  EXPECT_EQ(a->getAttributes().size(), 2u);
  EXPECT_EQ(attr(a, "x"), "1");
  EXPECT_EQ(attr(a, "y"), "<&\"");
  EXPECT_EQ(attr(a, "absent"), "<absent>");
  EXPECT_EQ(attr(childrenOf(a).back(), "z"), "");
  EXPECT_EQ(childrenOf(a).front()->parent(), a);
}

TEST(XmlParser, ReadsFileLargerThanOneChunk) {
  TempDir tmp;
  std::string doc = "<UseSignatures cpuThreshold=\"25\">";
  for (int i = 0; i < 5000; ++i) {
    doc += "<UseSignature guid=\"g" + std::to_string(i) +
           "\"><Executable name=\"/opt/tool/bin/t\" size=\"10\"/></UseSignature>";
  }
  doc += "</UseSignatures>";
  // Four times 64 KiB is 262144 bytes, so the file cannot arrive in a single read of 64 KiB, and
  // elements can fall across the edge between two reads.
  ASSERT_GT(doc.size(), 4 * 64 * 1024u);
  testutil::writeFile(tmp.file("config.xml"), doc);
  ParseNodeSink sink;
  XmlVexParser parser(String(tmp.file("config.xml").c_str()), sink);
  ASSERT_EQ(parser.getErrorCount(), 0) << parser.getErrorText();
  std::unique_ptr<Node> signatures(sink.getNode(7));
  ASSERT_NE(signatures, nullptr);
  EXPECT_EQ(attr(signatures.get(), "cpuThreshold"), "25");
  auto const& list = childrenOf(signatures.get());
  ASSERT_EQ(list.size(), 5000u);
  EXPECT_EQ(attr(list.front(), "guid"), "g0");
  EXPECT_EQ(attr(list.back(), "guid"), "g4999");
  EXPECT_EQ(narrow(childrenOf(list.back()).front()->getName()), "Executable");
}

TEST(XmlParser, NonAsciiTextArrivesAsWideCharacters) {
  struct Case {
    char const* label;
    std::string doc;
  };
  Case const cases[] = {
      {"utf-8", "<r\xC3\xA9 v=\"\xC3\xA9\xF0\x9F\x98\x80\"/>"},
      {"latin-1", "<?xml version='1.0' encoding='ISO-8859-1'?><r\xE9 v=\"\xE9&#x1F600;\"/>"},
      {"utf-16le", testutil::hex("ff fe 3c 00 72 00 e9 00 20 00 76 00 3d 00 22 00 e9 00"
                                 " 3d d8 00 de 22 00 2f 00 3e 00")},
  };
  for (Case const& c : cases) {
    ParseNodeSink sink;
    // Passing the length matters for the UTF-16 case, whose bytes include zeros.
    XmlVexParser parser(c.doc.data(), c.doc.size(), sink);
    ASSERT_EQ(parser.getErrorCount(), 0) << c.label << ": " << parser.getErrorText();
    EXPECT_EQ(sink.root()->getName().wide(), L"r\u00e9") << c.label;
    String value;
    ASSERT_EQ(sink.root()->getAttributes().getEntry(String("v"), value), 0) << c.label;
    // The emoji must be one wide character in each case: as UTF-8, as a character reference, and
    // as the UTF-16 pair D83D DE00 joined to U+1F600.
    EXPECT_EQ(value.wide(), L"\u00e9\U0001F600") << c.label;
  }
}

// ---- Handing over the UseSignatures element ----

TEST(XmlSink, HandsOverUseSignaturesDetachedAndDeletable) {
  std::string const doc =
      "<config><other/><UseSignatures cpuThreshold=\"5\"><UseSignature guid=\"g\"/>"
      "</UseSignatures><after/></config>";
  auto sink = std::make_unique<ParseNodeSink>();
  ASSERT_EQ(parseText(doc, *sink), 0);
  Node* node = sink->getNode(7);
  ASSERT_NE(node, nullptr);
  // Handed over means cut from the tree: no parent is left and the sink's root no longer leads to
  // it, so deleting the node and then the sink does not free it twice.
  EXPECT_EQ(node->parent(), nullptr);
  EXPECT_EQ(shape(node), "UseSignatures0 UseSignature1");
  EXPECT_EQ(shape(sink->root()), "config0 other1 after1");
  EXPECT_EQ(sink->getNode(7), nullptr);
  // The order the configuration loader uses: node, then the sink.
  delete node;
  sink.reset();
}

TEST(XmlSink, RootElementCanBeTheUseSignatures) {
  ParseNodeSink sink;
  ASSERT_EQ(parseText("<UseSignatures><UseSignature guid='g'/></UseSignatures>", sink), 0);
  std::unique_ptr<Node> node(sink.getNode(7));
  ASSERT_NE(node, nullptr);
  // When the root itself is handed over, the sink has no tree left.
  EXPECT_EQ(sink.root(), nullptr);
  EXPECT_EQ(shape(node.get()), "UseSignatures0 UseSignature1");
}

TEST(XmlSink, FindsUseSignaturesDepthFirstInDocumentOrder) {
  std::string const doc =
      "<r><a><b><UseSignatures n=\"1\"/></b></a>"
      "<UseSignatures n=\"2\"><UseSignatures n=\"3\"/></UseSignatures>"
      "<c><UseSignatures n=\"4\"/></c></r>";
  ParseNodeSink sink;
  ASSERT_EQ(parseText(doc, sink), 0);
  std::unique_ptr<Node> first(sink.getNode(7));
  std::unique_ptr<Node> second(sink.getNode(7));
  // The third call gives n=4 and not n=3: element 3 left the tree inside element 2.
  std::unique_ptr<Node> third(sink.getNode(7));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(attr(first.get(), "n"), "1");
  EXPECT_EQ(attr(second.get(), "n"), "2");
  EXPECT_EQ(shape(second.get()), "UseSignatures0 UseSignatures1");
  EXPECT_EQ(attr(third.get(), "n"), "4");
  EXPECT_EQ(sink.getNode(7), nullptr);
}

TEST(XmlSink, OtherSelectorsAndMissingElementGiveNull) {
  ParseNodeSink sink;
  ASSERT_EQ(parseText("<UseSignatures/>", sink), 0);
  for (int selector : {-1, 0, 1, 6, 8, 1000})
    EXPECT_EQ(sink.getNode(selector), nullptr) << selector;
  // A selector other than 7 leaves the tree as it was.
  EXPECT_NE(sink.root(), nullptr);

  ParseNodeSink none;
  // Element names are matched with their case, so this root is not found.
  ASSERT_EQ(parseText("<useSignatures/>", none), 0);
  EXPECT_EQ(none.getNode(7), nullptr);
  ParseNodeSink empty;
  EXPECT_EQ(empty.getNode(7), nullptr);
}

TEST(XmlNode, DeepAndWideTreesAreFreedWithoutRecursion) {
  // Far deeper than any stack could hold one frame per level for.
  auto* root = new Node(String("root"));
  Node* tip = root;
  // Each new node goes under the last, which makes a chain a million levels deep with the
  // UseSignatures element at its tip.
  for (int i = 0; i < 1000000; ++i) {
    auto* child = new Node(String("n"));
    tip->addChild(child);
    tip = child;
  }
  tip->addChild(new Node(String("UseSignatures")));
  ParseNodeSink sink;
  sink.setRoot(root);
  // The search has to get to the bottom without a stack frame per level as well.
  std::unique_ptr<Node> found(sink.getNode(7));
  ASSERT_NE(found, nullptr);
  std::list<Node*> const* children = nullptr;
  tip->getChildren(&children);
  // The handed-over node is gone from its parent's list. This has to be looked at before the tree
  // is dropped, since tip points into it.
  EXPECT_TRUE(children->empty());
  sink.setRoot(nullptr);

  auto* wide = new Node(String("wide"));
  for (int i = 0; i < 100000; ++i) wide->addChild(new Node(String("leaf")));
  // The leaves were given to the parent, so this delete covers them too.
  delete wide;
}

// ---- Documents that are not usable ----

TEST(XmlParser, NotWellFormedDocumentsCountErrorsAndKeepNoTree) {
  std::string const docs[] = {
      "",
      "   ",
      "just text",
      "<r>",
      "<r></s>",
      "<r a='1' a='2'/>",
      "<r/><s/>",
      "<r>&undefined;</r>",
      "<r a=\"<\"/>",
      "<r>\xFF</r>",
      "<r>\x01</r>",
      std::string("<r>\0</r>", 8),
      "<UseSignatures><UseSignature guid='g'>",
      "<?xml version='1.0' encoding='x-unknown'?><r/>",
  };
  // The case with a zero byte needs its explicit length of 8 (3 + 1 + 4), or the string would end
  // at that byte.
  for (std::string const& doc : docs) {
    ParseNodeSink sink;
    XmlVexParser parser(doc.data(), doc.size(), sink);
    EXPECT_GE(parser.getErrorCount(), 1) << testutil::toHex(doc);
    EXPECT_FALSE(parser.getErrorText().empty());
    // Some documents fail only after elements were opened or closed, such as the one with two
    // roots; what was built up to then must not stay in the sink.
    EXPECT_EQ(sink.root(), nullptr) << testutil::toHex(doc);
    EXPECT_EQ(sink.getNode(7), nullptr);
  }
}

TEST(XmlParser, UnreadableFileCountsAsError) {
  TempDir tmp;
  testutil::writeFile(tmp.file("plain"), "<r/>");
  mkdir(tmp.file("dir").c_str(), 0755);
  // Four ways to fail: no such file, a directory, a path leading through a plain file, and an
  // empty name.
  for (std::string const& path :
       {tmp.file("missing.xml"), tmp.file("dir"), tmp.file("plain/below.xml"), std::string()}) {
    ParseNodeSink sink;
    XmlVexParser parser{String(path.c_str()), sink};
    EXPECT_EQ(parser.getErrorCount(), 1) << path;
    EXPECT_EQ(sink.getNode(7), nullptr) << path;
  }
}

// ---- Hostile documents ----

TEST(XmlParser, BillionLaughsIsRefused) {
  std::string doc = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
  // Each level repeats the one below ten times: l1 is 30 bytes, l2 is 300, and l10 would be 30
  // billion.
  for (int i = 1; i <= 10; ++i) {
    doc += "<!ENTITY l" + std::to_string(i) + " \"" +
           repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
  }
  doc += "]>";
  // Entities are expanded in content and in attribute values, so both are tried.
  for (std::string const& body : {std::string("<r>&l10;</r>"), std::string("<r a=\"&l10;\"/>")}) {
    std::string const whole = doc + body;
    ParseNodeSink sink;
    XmlVexParser parser(whole.data(), whole.size(), sink);
    EXPECT_GE(parser.getErrorCount(), 1) << body << ": " << parser.getErrorText();
    EXPECT_EQ(sink.root(), nullptr);
  }
}

TEST(XmlParser, SmallInternalEntitiesStillExpand) {
  ParseNodeSink sink;
  ASSERT_EQ(parseText("<!DOCTYPE r [<!ENTITY p \"/opt\"><!ENTITY q \"&p;/bin\">]>"
                      "<r name=\"&q;/tool\"/>",
                      sink),
            0);
  // q becomes /opt/bin through p, then /tool follows: modest expansion, nested entities included,
  // has to keep working.
  EXPECT_EQ(attr(sink.root(), "name"), "/opt/bin/tool");
}

TEST(XmlParser, NeverReadsAnotherFile) {
  TempDir tmp;
  // Big enough that reading it would show in the process's read count.
  std::string const other = tmp.file("other.txt");
  // 262144 pieces of 4 bytes plus 7 for the outer tags make 1048583 bytes, just over 1 MiB.
  testutil::writeFile(other, "<x>" + repeat("<y/>", 1 << 18) + "</x>");
  struct Case {
    std::string doc;
    bool wellFormed;
  };
  std::string const dtd = "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + other + "\">]>";
  // A document that uses the external entity is refused, since its text is not fetched. One that
  // merely names an external DTD or parameter entity is accepted without it.
  Case const cases[] = {
      {"<!DOCTYPE r [<!ENTITY e SYSTEM \"/etc/passwd\">]><r>&e;</r>", false},
      {"<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>", false},
      {dtd + "<r>&e;</r>", false},
      {dtd + "<r a=\"&e;\"/>", false},
      {"<!DOCTYPE r SYSTEM \"" + other + "\"><r/>", true},
      {"<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + other + "\"> %p;]><r/>", true},
      {"<!DOCTYPE r PUBLIC \"-//X//Y//EN\" \"" + other + "\"><r/>", true},
      {"<!DOCTYPE r [<!ENTITY e SYSTEM \"" + other + "\" NDATA n>]><r>&e;</r>", false},
  };
  {
    // The read count does see a file of that size being parsed.
    long long before = bytesReadByProcess();
    ParseNodeSink sink;
    XmlVexParser parser(String(other.c_str()), sink);
    // This control shows that the counter works: were it stuck or at -1, the differences below
    // would be 0 and pass for the wrong reason.
    EXPECT_GT(bytesReadByProcess() - before, 1 << 20) << parser.getErrorText();
  }
  for (Case const& c : cases) {
    std::string const path = tmp.file("doc.xml");
    testutil::writeFile(path, c.doc);
    // Counted after doc.xml is written and just before the parse, so the difference holds the
    // parse and the small cost of reading the counter. The bound of 64 KiB is far below the 1 MiB
    // that the other file would add.
    long long before = bytesReadByProcess();
    ParseNodeSink sink;
    XmlVexParser parser(String(path.c_str()), sink);
    long long read = bytesReadByProcess() - before;
    EXPECT_LT(read, 64 * 1024) << c.doc;
    EXPECT_EQ(parser.getErrorCount() == 0, c.wellFormed) << c.doc << ": " << parser.getErrorText();
    if (c.wellFormed) {
      ASSERT_NE(sink.root(), nullptr);
      EXPECT_EQ(shape(sink.root()), "r0") << c.doc;
    }
  }
}

TEST(XmlParser, NestingIsLimitedToAThousandElements) {
  struct Case {
    int depth;
    bool ok;
  };
  // The root counts as the first level: 1000 nested elements are accepted and 1001 refused. The
  // last case goes far past the limit.
  for (Case c : {Case{1000, true}, Case{1001, false}, Case{100000, false}}) {
    std::string doc = repeat("<a>", c.depth) + repeat("</a>", c.depth);
    ParseNodeSink sink;
    XmlVexParser parser(doc.data(), doc.size(), sink);
    EXPECT_EQ(parser.getErrorCount() == 0, c.ok) << c.depth << " " << parser.getErrorText();
    EXPECT_EQ(sink.root() != nullptr, c.ok) << c.depth;
  }
}

TEST(XmlParser, LongEntityChainsAreRefusedBeforeTheyExhaustTheStack) {
  struct Case {
    int links;
    bool inAttribute;
    bool ok;
  };
  // links counts the references from one entity to the next, so 999 links make a chain of 1000
  // entities, which passes in both places, while 1000 links make 1001, refused in content.
  Case const cases[] = {{999, false, true},
                        {999, true, true},
                        {1000, false, false},
                        {50000, false, false},
                        {100000, true, false}};
  for (Case const& c : cases) {
    std::string doc = "<!DOCTYPE r [";
    // Entity e0 refers to e1, e1 to e2 and so on; the last, declared after the loop, holds the
    // text.
    for (int i = 0; i < c.links; ++i) {
      doc += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i + 1) + ";\">";
    }
    doc += "<!ENTITY e" + std::to_string(c.links) + " \"end\">]>";
    doc += c.inAttribute ? "<r a=\"&e0;\"/>" : "<r>&e0;</r>";
    ParseNodeSink sink;
    XmlVexParser parser(doc.data(), doc.size(), sink);
    EXPECT_EQ(parser.getErrorCount() == 0, c.ok) << c.links << " " << parser.getErrorText();
    if (c.ok && c.inAttribute) {
      EXPECT_EQ(attr(sink.root(), "a"), "end");
    }
  }
}

TEST(XmlParser, HugeMarkupIsRefusedButHugeTextIsNot) {
  TempDir tmp;
  size_t const big = 50u * 1024 * 1024;
  struct Case {
    char const* label;
    std::string head, fill, tail;
    bool ok;
  };
  Case const cases[] = {
      {"attribute", "<r a=\"", "x", "\"/>", false},
      {"comment", "<r><!--", "x", "--></r>", false},
      {"text", "<r>", "x", "<s/></r>", true},
  };
  for (Case const& c : cases) {
    std::string const path = tmp.file(std::string(c.label) + ".xml");
    {
      std::ofstream out(path, std::ios::binary);
      out << c.head;
      std::string const block(1 << 20, c.fill[0]);
      // Fifty blocks of 1 MiB reach the size without a string that long in memory here.
      for (size_t written = 0; written < big; written += block.size()) out << block;
      out << c.tail;
    }
    // The stream was closed at the end of its block, so the file is complete before it is parsed.
    ParseNodeSink sink;
    XmlVexParser parser(String(path.c_str()), sink);
    EXPECT_EQ(parser.getErrorCount() == 0, c.ok) << c.label << ": " << parser.getErrorText();
    if (c.ok) {
      // Text is not kept in the tree, so just the two elements show up; the one after the text
      // proves that parsing went on to the end.
      EXPECT_EQ(shape(sink.root()), "r0 s1");
    }
    // Removed at once, so the big files do not take up disk space together.
    unlink(path.c_str());
  }
}

TEST(XmlParser, LargeAttributeBelowTheLimitIsKeptWhole) {
  // 4194311 characters: the extra 7 keep the length off a round block size, and b checks that
  // parsing goes on properly behind the long value.
  std::string const value(4 * 1024 * 1024 + 7, 'v');
  std::string const doc = "<r a=\"" + value + "\" b=\"2\"/>";
  ParseNodeSink sink;
  XmlVexParser parser(doc.data(), doc.size(), sink);
  ASSERT_EQ(parser.getErrorCount(), 0) << parser.getErrorText();
  EXPECT_EQ(attr(sink.root(), "a"), value);
  EXPECT_EQ(attr(sink.root(), "b"), "2");
}

// ---- UTF8XMLEncoding ----

TEST(XmlEncoding, EscapedStringsMatchExactBytes) {
  struct Case {
    std::wstring in;
    std::string out;  // hex of the expected bytes
  };
  // Tab, line feed and carriage return become numeric references, because a reader turns literal
  // ones in an attribute into spaces. Values that XML or UTF-8 cannot carry, such as 0x01, lone
  // surrogates and 0x110000, become U+FFFD; their neighbours U+D7FF and U+E000 stay.
  Case const cases[] = {
      {L"", ""},
      {L"/opt/tool", "2f 6f 70 74 2f 74 6f 6f 6c"},
      {L"&<>\"'",
       "26 61 6d 70 3b | 26 6c 74 3b | 26 67 74 3b | 26 71 75 6f 74 3b | 26 61 70 6f 73 3b"},
      {L"\t\n\r", "26 23 39 3b | 26 23 31 30 3b | 26 23 31 33 3b"},
      {L"a\x01z", "61 ef bf bd 7a"},
      {L"\x1f\x20\x7f", "ef bf bd 20 7f"},
      {L"\x80\u00e9", "c2 80 c3 a9"},
      {L"\u20ac\ud7ff\ue000\ufffd", "e2 82 ac ed 9f bf ee 80 80 ef bf bd"},
      {L"\U0001F600\U0010FFFF", "f0 9f 98 80 f4 8f bf bf"},
      {std::wstring{wchar_t(0xFFFE), wchar_t(0xFFFF)}, "ef bf bd ef bf bd"},
      {std::wstring{wchar_t(0xD800), wchar_t(0xDBFF), wchar_t(0xDFFF)},
       "ef bf bd ef bf bd ef bf bd"},
      {std::wstring{wchar_t(0xDC80), wchar_t(0xDCFF)}, "ef bf bd ef bf bd"},
      {std::wstring{wchar_t(0x110000), wchar_t(0x7FFFFFFF), wchar_t(-1)},
       "ef bf bd ef bf bd ef bf bd"},
  };
  for (Case const& c : cases) {
    UTF8XMLEncoding enc(String(c.in), true);
    // Both sides are compared as hex, so the spaces and bars in the table do not matter and a
    // failure shows readable bytes.
    EXPECT_EQ(testutil::toHex(std::string(enc, enc.size())), testutil::toHex(testutil::hex(c.out)))
        << testutil::toHex(std::string(static_cast<char const*>(String(c.in))));
  }
}

TEST(XmlEncoding, NarrowForms) {
  struct Case {
    std::string in;
    bool escape;
    std::string out;
  };
  Case const cases[] = {
      {"</UseRecords>", false, "</UseRecords>"},
      {"StartTime=\"-42\"", false, "StartTime=\"-42\""},
      {"raw \xff\x01 bytes & <", false, "raw \xff\x01 bytes & <"},
      {"a&b \xff", true, "a&amp;b \xef\xbf\xbd"},
      {"\xc3\xa9", true, "\xc3\xa9"},
  };
  // Unescaped text goes through byte for byte, even where it is not UTF-8; with escaping, a stray
  // FF byte becomes U+FFFD.
  for (Case const& c : cases) {
    UTF8XMLEncoding enc(c.in.c_str(), c.escape);
    EXPECT_EQ(std::string(enc), c.out) << c.in;
  }
  EXPECT_EQ(std::string(UTF8XMLEncoding(static_cast<char const*>(nullptr), false)), "");
  // Unescaped, a String gives back the very bytes it was made from.
  EXPECT_EQ(std::string(UTF8XMLEncoding(String("a<\xff\xfe"), false)), "a<\xff\xfe");
}

// Whatever bytes a path or user name holds, the report stays well-formed and
// a reader gets back the text with only the unrepresentable characters
// replaced.
TEST(XmlEncoding, ArbitraryBytesGiveWellFormedAttributes) {
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 random(20261222);
  std::vector<std::string> inputs;
  // Zero is left out here and below, since the text is passed on as a C string and would end
  // there.
  for (int b = 1; b < 256; ++b) inputs.push_back(std::string(1, static_cast<char>(b)));
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 23, and 1 + random() % 255 yields bytes from 1 to 255.
    std::string bytes(random() % 24, '\0');
    for (char& ch : bytes) ch = static_cast<char>(1 + random() % 255);
    inputs.push_back(bytes);
  }
  std::string report = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UseRecords>\n";
  for (std::string const& in : inputs) {
    String text(in.c_str());
    UTF8XMLEncoding enc(text, true);
    std::string const record =
        std::string("<UseRecord Path=\"") + static_cast<char const*>(enc) + "\"/>";
    report += "   " + record + "\n";

    std::wstring expected;
    for (wchar_t ch : text.wide()) {
      // The characters XML 1.0 allows. A byte that was not UTF-8 sits in the wide text as 0xDC80
      // to 0xDCFF, inside the excluded surrogate range, and so is expected as U+FFFD.
      bool ok = ch == 9 || ch == 10 || ch == 13 || (ch >= 0x20 && ch < 0xD800) ||
                (ch >= 0xE000 && ch < 0xFFFE) || (ch >= 0x10000 && ch <= 0x10FFFF);
      expected.push_back(ok ? ch : wchar_t(0xFFFD));
    }
    // Each record is parsed by itself, so a failure can name the input behind it.
    ParseNodeSink sink;
    XmlVexParser parser(record.data(), record.size(), sink);
    ASSERT_EQ(parser.getErrorCount(), 0) << testutil::toHex(in) << ": " << parser.getErrorText();
    String value;
    ASSERT_EQ(sink.root()->getAttributes().getEntry(String("Path"), value), 0);
    EXPECT_EQ(value.wide(), expected) << testutil::toHex(in);
  }
  report += "</UseRecords>\n";

  TempDir tmp;
  testutil::writeFile(tmp.file("report.xml"), report);
  // xmllint reads the whole report as a second, independent parser, so a mistake shared by the
  // encoder and XmlVexParser would still show.
  auto result = testutil::run({"/usr/bin/xmllint", "--noout", tmp.file("report.xml")});
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 2000);
}

}  // namespace
