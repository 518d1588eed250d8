#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "FileOps.h"
#include "Xml.h"

// ---- Node and sink ----

Node::~Node() {
  // Iterative: each node is deleted with an empty child list, so the stack
  // depth does not depend on the tree's depth.
  std::list<Node*> pending;
  pending.splice(pending.end(), m_children);
  while (!pending.empty()) {
    Node* node = pending.front();
    pending.pop_front();
    pending.splice(pending.end(), node->m_children);
    delete node;
  }
}

void Node::getChildren(std::list<Node*> const** children) const {
  if (children != nullptr) *children = &m_children;
}

void Node::addChild(Node* child) {
  child->m_parent = this;
  m_children.push_back(child);
}

void Node::detachChild(Node* child) {
  auto it = std::find(m_children.begin(), m_children.end(), child);
  if (it == m_children.end()) return;
  m_children.erase(it);
  child->m_parent = nullptr;
}

ParseNodeSink::~ParseNodeSink() { delete m_root; }

void ParseNodeSink::setRoot(Node* root) {
  if (root == m_root) return;
  delete m_root;
  m_root = root;
}

namespace {
// Pre-order, so the first match is the first start tag in the document.
Node* findFirst(Node* root, String const& name) {
  std::vector<Node*> stack;
  if (root != nullptr) stack.push_back(root);
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    if (node->getName().compareTo(name, 0) == 0) return node;
    std::list<Node*> const* children = nullptr;
    node->getChildren(&children);
    stack.insert(stack.end(), children->rbegin(), children->rend());
  }
  return nullptr;
}
}  // namespace

Node* ParseNodeSink::getNode(int selector) {
  if (selector != kUseSignatures) return nullptr;
  Node* found = findFirst(m_root, String("UseSignatures"));
  if (found == nullptr) return nullptr;
  if (found == m_root) {
    m_root = nullptr;
  } else {
    found->parent()->detachChild(found);
  }
  return found;
}

// ---- Parser ----

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
// expat holds one markup item (a start tag with all its attributes, a
// comment, a declaration) whole before it reports it. Past this size the
// document is refused, so a huge attribute cannot take unbounded memory.
constexpr size_t kMaxMarkupBytes = 10 * 1024 * 1024;
// expat 2.5 expands nested entities by recursion; a long chain of entities
// referring to each other would exhaust the stack. Capping the declarations
// caps the chain.
constexpr int kMaxEntityDecls = 1000;

// Fills up to `size` bytes; returns the count, 0 at the end, -1 on error.
using Reader = std::function<ssize_t(char* buffer, size_t size)>;

class TreeBuilder {
 public:
  TreeBuilder(XML_Parser parser, ParseNodeSink& sink) : m_parser(parser), m_sink(sink) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &TreeBuilder::onStart, &TreeBuilder::onEnd);
    XML_SetEntityDeclHandler(parser, &TreeBuilder::onEntityDecl);
    XML_SetExternalEntityRefHandler(parser, &TreeBuilder::onExternalEntity);
    XML_SetExternalEntityRefHandlerArg(parser, this);
  }

  // Why the builder stopped the parser, or empty.
  std::string const& failure() const { return m_failure; }

 private:
  void fail(char const* why) {
    if (m_failure.empty()) m_failure = why;
    XML_StopParser(m_parser, XML_FALSE);
  }

  void start(XML_Char const* name, XML_Char const** atts) {
    if (++m_depth > XmlVexParser::kMaxDepth) return fail("elements nested too deeply");
    Node* node = new Node(String(name));
    if (m_current == nullptr) {
      m_sink.setRoot(node);
    } else {
      m_current->addChild(node);
    }
    m_current = node;
    for (size_t i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
      node->attributes().put(String(atts[i]), String(atts[i + 1]));
    }
  }

  void end() {
    --m_depth;
    if (m_current != nullptr) m_current = m_current->parent();
  }

  static void onStart(void* self, XML_Char const* name, XML_Char const** atts) {
    auto* builder = static_cast<TreeBuilder*>(self);
    try {
      builder->start(name, atts);
    } catch (std::bad_alloc const&) {
      builder->fail("out of memory");
    }
  }

  static void onEnd(void* self, XML_Char const*) { static_cast<TreeBuilder*>(self)->end(); }

  static void onEntityDecl(void* self, XML_Char const*, int, XML_Char const*, int, XML_Char const*,
                           XML_Char const*, XML_Char const*, XML_Char const*) {
    auto* builder = static_cast<TreeBuilder*>(self);
    if (++builder->m_entityDecls > kMaxEntityDecls) builder->fail("too many entity declarations");
  }

  // Nothing outside the named file is ever read.
  static int onExternalEntity(XML_Parser parser, XML_Char const*, XML_Char const*, XML_Char const*,
                              XML_Char const*) {
    auto* builder = static_cast<TreeBuilder*>(XML_GetUserData(parser));
    if (builder->m_failure.empty()) builder->m_failure = "external entity refused";
    return XML_STATUS_ERROR;
  }

  XML_Parser m_parser;
  ParseNodeSink& m_sink;
  Node* m_current = nullptr;
  int m_depth = 0;
  int m_entityDecls = 0;
  std::string m_failure;
};

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

std::string where(XML_Parser parser, std::string const& what) {
  return "line " + std::to_string(XML_GetCurrentLineNumber(parser)) + " column " +
         std::to_string(XML_GetCurrentColumnNumber(parser)) + ": " + what;
}

// Feeds the document to expat; returns the error text, empty on success.
// A read asks for at least as many bytes as expat holds unparsed, so a long
// markup item is rescanned a logarithmic number of times, not once a chunk.
std::string parseAll(Reader const& read, ParseNodeSink& sink) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> owner(XML_ParserCreate(nullptr));
  XML_Parser parser = owner.get();
  if (parser == nullptr) return "out of memory";
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  TreeBuilder builder(parser, sink);
  unsigned long long fed = 0;
  for (;;) {
    long long done = static_cast<long long>(XML_GetCurrentByteIndex(parser));
    size_t held = done < 0 ? 0 : static_cast<size_t>(fed - static_cast<unsigned long long>(done));
    if (held > kMaxMarkupBytes) return where(parser, "markup item too long");
    size_t want = std::max(kChunkBytes, held);
    void* buffer = XML_GetBuffer(parser, static_cast<int>(want));
    if (buffer == nullptr) return where(parser, XML_ErrorString(XML_GetErrorCode(parser)));
    ssize_t got = read(static_cast<char*>(buffer), want);
    if (got < 0) return std::string("read failed: ") + std::strerror(errno);
    if (XML_ParseBuffer(parser, static_cast<int>(got), got == 0) != XML_STATUS_OK) {
      if (!builder.failure().empty()) return where(parser, builder.failure());
      return where(parser, XML_ErrorString(XML_GetErrorCode(parser)));
    }
    fed += static_cast<unsigned long long>(got);
    if (got == 0) return std::string();
  }
}

ssize_t readFully(int fd, char* buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    ssize_t n = retryInterrupted([&] { return ::read(fd, buffer + total, size - total); });
    if (n < 0) return -1;
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

}  // namespace

XmlVexParser::XmlVexParser(String const& path, ParseNodeSink& sink) {
  char const* name = path;
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    m_errors = 1;
    m_errorText = std::string("cannot open '") + name + "': " + std::strerror(errno);
    return;
  }
  m_errorText =
      parseAll([fd](char* buffer, size_t size) { return readFully(fd, buffer, size); }, sink);
  ::close(fd);
  if (!m_errorText.empty()) {
    m_errors = 1;
    sink.setRoot(nullptr);
  }
}

XmlVexParser::XmlVexParser(char const* data, size_t size, ParseNodeSink& sink) {
  size_t offset = 0;
  m_errorText = parseAll(
      [&](char* buffer, size_t want) {
        size_t n = std::min(want, size - offset);
        if (n > 0) std::memcpy(buffer, data + offset, n);
        offset += n;
        return static_cast<ssize_t>(n);
      },
      sink);
  if (!m_errorText.empty()) {
    m_errors = 1;
    sink.setRoot(nullptr);
  }
}
