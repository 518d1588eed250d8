// Any bytes as a configuration document: the parser must answer with an
// error count or a consistent tree, and the tree must hand over and free
// cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Xml.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every child points back to its parent; no node is reached twice.
void walk(Node const* root) {
  std::vector<Node const*> stack{root};
  while (!stack.empty()) {
    Node const* node = stack.back();
    stack.pop_back();
    std::list<Node*> const* children = nullptr;
    node->getChildren(&children);
    check(children != nullptr);
    for (Node const* child : *children) {
      check(child->parent() == node);
      stack.push_back(child);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 256 * 1024) return 0;
  ParseNodeSink sink;
  XmlVexParser parser(reinterpret_cast<char const*>(data), size, sink);
  if (parser.getErrorCount() != 0) {
    check(sink.root() == nullptr);
    return 0;
  }
  check(sink.root() != nullptr);
  walk(sink.root());
  check(sink.getNode(0) == nullptr);
  while (Node* node = sink.getNode(ParseNodeSink::kUseSignatures)) {
    check(node->parent() == nullptr);
    check(node->getName().compareTo(L"UseSignatures") == 0);
    walk(node);
    delete node;
  }
  if (sink.root() != nullptr) walk(sink.root());
  return 0;
}
