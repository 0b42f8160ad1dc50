// Holders and small helpers for the libxml2 documents the program reads
// (configuration, location files, backup metadata, saved state).
#pragma once

#include <libxml/tree.h>

#include <cstring>
#include <memory>

namespace kp {

struct XmlDocDeleter {
  void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocDeleter>;

struct XmlTextDeleter {
  void operator()(xmlChar *text) const { xmlFree(text); }
};
// Text that libxml2 allocated (xmlNodeGetContent, xmlGetProp).
using XmlText = std::unique_ptr<xmlChar, XmlTextDeleter>;

// Whether the node is an element of that name; text and comment nodes never are.
inline bool xml_is_element(const xmlNode *node, const char *name)
{
  return node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

}  // namespace kp
