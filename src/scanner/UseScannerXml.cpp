/*
 * Turns the configuration document into the scanner's signature list and threshold. LoadXmlConfig
 * parses the whole file, takes the UseSignatures node from the sink and hands its children in turn
 * to ParseXmlSignature, which appends to m_lstSignatures. The first child that returns an error
 * ends the load, and signatures appended before it stay in the list. ProcessSetup stores nothing
 * in that case.
 */
#include <list>
#include <memory>

#include "UseLogger.h"
#include "UseScanner.h"
#include "Xml.h"

// The configuration document:
//   <UseSignatures cpuThreshold="...">       found anywhere; threshold optional
//     <UseSignature guid="...">              any number, nothing else
//       <Executable|JarFile|ClassName name="..." size="..."/>   exactly one
// Everything else in the document is ignored.
eUseResult CUseScanner::LoadXmlConfig() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::LoadXmlConfig");
  // Checked ahead of the parser so that an unreadable file gets its own result code, distinct from
  // a parsing error.
  if (!File(m_strFilePath, nullptr).canRead()) {
    log.traceMID(__LINE__, "Is not possible to read '%s' file",
                 static_cast<char const*>(m_strFilePath));
    return eUseXmlFileUnableToRead;
  }
  // Declared in this order so node, parser and sink are deleted in that order.
  std::unique_ptr<ParseNodeSink> sink(new ParseNodeSink());
  std::unique_ptr<XmlVexParser> parser(new XmlVexParser(m_strFilePath, *sink));
  if (parser->getErrorCount() != 0) {
    log.traceMID(__LINE__, "Xml parser returned %d error(s)", parser->getErrorCount());
    return eUseXmlFileParsingError;
  }
  std::unique_ptr<Node> node(sink->getNode(ParseNodeSink::kUseSignatures));
  if (!node) {
    log.traceMID(__LINE__, "'UseSignatures' does't exist in config file");
    return eUseXmlFileEmptyElement;
  }
  String threshold;
  // getEntry returns 0 when the attribute is found; without it the threshold member is left as it
  // was.
  if (node->getAttributes().getEntry(String("cpuThreshold"), threshold) == 0) {
    log.traceMID(__LINE__, "Configuring cpuThreshold to %s", static_cast<char const*>(threshold));
    SetCpuThreshold(threshold);
  }
  std::list<Node*> const* children = nullptr;
  node->getChildren(&children);
  // A null list is accepted: setup then stores a signatures file with whatever the list already
  // holds.
  if (children == nullptr) return eUseOk;
  for (Node const* child : *children) {
    eUseResult rc = ParseXmlSignature(child);
    if (rc != eUseOk) {
      log.traceMID(__LINE__, "Parsing xml signatures failed with code='%s'", GetResultTextCode(rc));
      return rc;
    }
  }
  return eUseOk;
}

eUseResult CUseScanner::ParseXmlSignature(Node const* element) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::ParseXmlSignature");
  if (element == nullptr) return eUseErrInternal;
  if (element->getName().compareTo(String("UseSignature"), 0) != 0) return eUseXmlFileIllegalOption;
  String guid;
  if (element->getAttributes().getEntry(String("guid"), guid) != 0) {
    return eUseXmlFileInvalidAttribute;
  }
  CUseSignature signature;
  eUseResult rc = signature.ParseXmlSignature(element);
  if (rc != eUseOk) {
    log.traceMID(__LINE__, "parsing signature '%s' error", static_cast<char const*>(guid));
    return rc;
  }
  // The signature extracts a guid of its own from the element, and it must equal the attribute
  // read above.
  if (signature.m_strGuid.compareTo(guid, 0) != 0) {
    log.traceMID(__LINE__, "different guids extracted '%s' vs '%s'", static_cast<char const*>(guid),
                 static_cast<char const*>(signature.m_strGuid));
    return eUseXmlFileInvalidAttribute;
  }
  // Unusable parameters cost only this one signature, unlike the errors above, which end the load.
  // Of three elements whose second fails IsOk(), two are appended and the result is eUseOk.
  if (signature.IsOk()) {
    m_lstSignatures.push_back(signature);
  } else {
    log.traceMID(__LINE__, "wrong params in signature '%s' - skipping",
                 static_cast<char const*>(guid));
  }
  return eUseOk;
}
