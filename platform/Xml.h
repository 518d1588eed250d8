#ifndef RUNTALLY_PLATFORM_XML_H
#define RUNTALLY_PLATFORM_XML_H

#include <cstddef>
#include <list>
#include <string>

#include "String.h"
#include "StringMap.h"

// One element of a parsed document: its name, its attributes and its child
// elements in document order. Text, comments and processing instructions are
// not kept. A node owns its children; deleting a node frees its whole subtree
// without recursion, so no document can exhaust the stack.
class Node {
 public:
  explicit Node(String name) : m_name(std::move(name)) {}
  virtual ~Node();
  Node(Node const&) = delete;
  Node& operator=(Node const&) = delete;

  String getName() const { return m_name; }
  StringMap const& getAttributes() const { return m_attributes; }
  // Stores the address of the child list into *children.
  void getChildren(std::list<Node*> const** children) const;

  StringMap& attributes() { return m_attributes; }
  void addChild(Node* child);  // takes ownership
  Node* parent() const { return m_parent; }
  // Removes `child` from this node's children without deleting it.
  void detachChild(Node* child);

 private:
  String m_name;
  StringMap m_attributes;
  std::list<Node*> m_children;
  Node* m_parent = nullptr;
};

// Receives the tree a parser builds.
class ParseNodeSink {
 public:
  // Selector of the first UseSignatures element in document order.
  static constexpr int kUseSignatures = 7;

  ParseNodeSink() = default;
  virtual ~ParseNodeSink();
  ParseNodeSink(ParseNodeSink const&) = delete;
  ParseNodeSink& operator=(ParseNodeSink const&) = delete;

  // For kUseSignatures: the first UseSignatures element (depth-first),
  // detached from the tree and owned by the caller, or null. Any other
  // selector gives null.
  Node* getNode(int selector);

  // Used by the parser.
  void setRoot(Node* root);  // takes ownership
  Node* root() const { return m_root; }

 private:
  Node* m_root = nullptr;
};

// Parses a whole document into a sink, through expat. No external entity or
// DTD is ever loaded (a reference to an external entity is an error);
// expat's amplification protection stays on. Also errors: nesting deeper
// than kMaxDepth elements, more than 1000 entity declarations, one markup
// item (a start tag with its attributes, a comment) over 10 MiB. On an error
// the sink keeps no tree.
class XmlVexParser {
 public:
  static constexpr int kMaxDepth = 1000;

  // Reads the file at `path` in chunks.
  XmlVexParser(String const& path, ParseNodeSink& sink);
  // Parses a document held in memory.
  XmlVexParser(char const* data, size_t size, ParseNodeSink& sink);
  virtual ~XmlVexParser() = default;

  // 0 for a well-formed document, else 1 or more (an unreadable file counts).
  int getErrorCount() const { return m_errors; }
  std::string const& getErrorText() const { return m_errorText; }

 private:
  int m_errors = 0;
  std::string m_errorText;
};

// Text as UTF-8 for the report. With escape true the result fits inside a
// double-quoted attribute value: & < > " ' as entities, tab, LF and CR as
// character references, and every character XML 1.0 cannot carry (other C0
// controls, U+FFFE, U+FFFF, surrogates, so also the bad-byte code points of
// String) as U+FFFD. With escape false the bytes pass unchanged.
class UTF8XMLEncoding {
 public:
  UTF8XMLEncoding(char const* text, bool escape);
  UTF8XMLEncoding(String const& text, bool escape);
  ~UTF8XMLEncoding() = default;

  operator char const*() const { return m_text.c_str(); }
  size_t size() const { return m_text.size(); }

  // Appends what UTF8XMLEncoding(text, true) holds to out, without a copy.
  static void appendEscaped(String const& text, std::string& out);
  // The same for a string as a cache file stores it: `count` characters of
  // 4 big-endian bytes each, read where they lie.
  static void appendEscapedStored(unsigned char const* units, size_t count, std::string& out);

 private:
  std::string m_text;
};

#endif
