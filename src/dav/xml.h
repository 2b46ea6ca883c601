// WebDAV's XML: request bodies parsed into a small tree with libexpat, and the text of replies.
//
// Request XML is untrusted: bodies are capped in size and depth, a document type declaration is
// refused (so no entity can be declared, let alone expanded), and namespaces are resolved, so
// elements are known by namespace and local name, never by prefix. Property values are kept as XML
// fragments and never interpreted. Pure functions; safe from any thread.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::dav {

inline constexpr std::string_view kDavNs = "DAV:";

// An XML name: its namespace URI (empty for none) and local name.
struct Name {
  std::string ns;
  std::string local;
  bool operator==(const Name&) const = default;
  auto operator<=>(const Name&) const = default;
};

// One node: an element with its attributes and children, or (when `isText`) character data.
struct Node {
  bool isText = false;
  std::string text;  // character data of a text node
  Name name;
  std::vector<std::pair<Name, std::string>> attributes;
  std::vector<Node> children;

  bool Is(std::string_view ns, std::string_view local) const {
    return !isText && name.ns == ns && name.local == local;
  }
  // The child elements, text left out.
  std::vector<const Node*> Elements() const;
  // The first child element named so, or null.
  const Node* Child(std::string_view ns, std::string_view local) const;
  // The concatenated character data of the direct text children.
  std::string Text() const;
  // The value of the xml:lang attribute, or empty.
  std::string Lang() const;
};

struct ParseLimits {
  std::size_t maxBytes = 1 << 20;
  std::size_t maxDepth = 64;
  std::size_t maxNodes = 100000;
};

// Parses a whole document. Failures (`Fail`, for a 400 reply): not well-formed, too large or deep,
// a document type declaration, an unbound prefix.
Result<Node> ParseXml(std::string_view text, const ParseLimits& limits = {});

// The children of `element` written as a fragment: every element declares the namespace it uses,
// except DAV: elements, which take the "D" prefix that a multistatus reply binds. The fragment reads
// back the same inside any element that binds "D" to DAV: and sets no default namespace.
std::string WriteFragment(const Node& element);

// Escapes character data (&, <, >) and, for attributes, also quotes.
std::string EscapeText(std::string_view text);
// EscapeText appended to `out`.
void AppendEscapedText(std::string& out, std::string_view text);
std::string EscapeAttribute(std::string_view text);

// Writes the opening of element `name` with `prefix` bound to its namespace (no declaration for DAV:
// under the "D" prefix, which the multistatus root declares): "<D:href" or "<p:x xmlns:p=\"...\"".
// The caller closes the tag.
void OpenTag(std::string& out, const Name& name, std::string_view prefix = "p");
void CloseTag(std::string& out, const Name& name, std::string_view prefix = "p");

}  // namespace tarnwick::dav
