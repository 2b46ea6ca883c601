/*
 * Reads XML into a tree of nodes with Expat and writes trees back as text. ParseXml passes a
 * ParseState to the Expat callbacks, which add nodes below the innermost open element and stop the
 * parse when a limit is passed or a document type appears. Writing goes through OpenTag, CloseTag
 * and the escaping functions, which the other DAV writers share. Elements in DAV: are written with
 * the prefix "D", so the surrounding document must declare it.
 */
#include "dav/xml.h"

#include <expat.h>

#include <memory>

namespace tarnwick::dav {

namespace {

constexpr char kNsSeparator = '\x01';  // not a legal XML character, so never part of a name or URI
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

// Expat joins the namespace and the local name with the separator, and leaves it out for a name in
// no namespace.
Name splitName(const XML_Char* raw) {
  std::string_view text(raw);
  std::size_t sep = text.find(kNsSeparator);
  if (sep == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(0, sep)), std::string(text.substr(sep + 1))};
}

struct ParseState {
  XML_Parser parser = nullptr;
  const ParseLimits* limits = nullptr;
  Node root;
  bool haveRoot = false;
  // These pointers into `children` vectors stay valid because a vector grows only while its node
  // is the innermost open one, when none of its children is on the path.
  std::vector<Node*> open;  // the path from the root to the element being read
  std::size_t nodes = 0;
  std::string refusal;  // why the parse was stopped, when it was
};

void stop(ParseState& s, std::string why) {
  // Expat may still make a callback or two after being stopped, so the first reason is kept.
  if (s.refusal.empty()) s.refusal = std::move(why);
  XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto& s = *static_cast<ParseState*>(user);
  if (++s.nodes > s.limits->maxNodes) return stop(s, "XML body has too many nodes");
  // With a limit of 2, the root (0 open) and its child (1 open) pass, and a grandchild (2 open) is
  // refused.
  if (s.open.size() >= s.limits->maxDepth) return stop(s, "XML body is nested too deeply");
  Node element;
  element.name = splitName(name);
  for (const XML_Char** a = attrs; a[0] != nullptr; a += 2)
    element.attributes.emplace_back(splitName(a[0]), a[1]);
  if (s.open.empty()) {
    s.root = std::move(element);
    s.haveRoot = true;
    s.open.push_back(&s.root);
    return;
  }
  Node& parent = *s.open.back();
  parent.children.push_back(std::move(element));
  s.open.push_back(&parent.children.back());
}

void XMLCALL onEnd(void* user, const XML_Char*) {
  auto& s = *static_cast<ParseState*>(user);
  if (!s.open.empty()) s.open.pop_back();
}

void XMLCALL onText(void* user, const XML_Char* data, int len) {
  auto& s = *static_cast<ParseState*>(user);
  if (s.open.empty()) return;
  Node& parent = *s.open.back();
  // Expat may deliver one run of text in several calls, for example around a character reference
  // or a line end. Joining them gives one node per run and counts it once against the limit.
  if (!parent.children.empty() && parent.children.back().isText) {
    parent.children.back().text.append(data, static_cast<std::size_t>(len));
    return;
  }
  if (++s.nodes > s.limits->maxNodes) return stop(s, "XML body has too many nodes");
  Node text;
  text.isText = true;
  // `data` is not NUL-terminated, so the length must be used.
  text.text.assign(data, static_cast<std::size_t>(len));
  parent.children.push_back(std::move(text));
}

void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(*static_cast<ParseState*>(user), "XML body must not have a document type declaration");
}

void XMLCALL onEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  stop(*static_cast<ParseState*>(user), "XML body must not declare entities");
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Declared ahead because writeChildren and writeElement call each other.
void writeElement(std::string& out, const Node& node, std::size_t depth);

void writeChildren(std::string& out, const Node& node, std::size_t depth) {
  for (const Node& child : node.children) {
    if (child.isText) {
      out += EscapeText(child.text);
    } else {
      writeElement(out, child, depth);
    }
  }
}

void writeElement(std::string& out, const Node& node, std::size_t depth) {
  // Prefixes are numbered by depth, so a nested element never rebinds the prefix of one around it:
  // x0 outside, x1 inside.
  std::string prefix = "x" + std::to_string(depth);
  OpenTag(out, node.name, prefix);
  std::size_t i = 0;
  for (const auto& [name, value] : node.attributes) {
    out += ' ';
    // The xml prefix is bound by the XML standard itself and needs no declaration.
    if (name.ns == kXmlNs) {
      out += "xml:";
    } else if (!name.ns.empty()) {
      // Each namespaced attribute gets a declaration of its own on this element, a1_0 and then
      // a1_1 at depth 1, so a fragment does not depend on prefixes from the body it was read from.
      std::string ap = "a" + std::to_string(depth) + "_" + std::to_string(i++);
      out += "xmlns:" + ap + "=\"" + EscapeAttribute(name.ns) + "\" " + ap + ":";
    }
    out += name.local + "=\"" + EscapeAttribute(value) + "\"";
  }
  if (node.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  writeChildren(out, node, depth + 1);
  CloseTag(out, node.name, prefix);
}

}  // namespace

// The pointers refer into this node's children: they end with the node or with a change to its
// list.
std::vector<const Node*> Node::Elements() const {
  std::vector<const Node*> out;
  for (const Node& c : children)
    if (!c.isText) out.push_back(&c);
  return out;
}

const Node* Node::Child(std::string_view ns, std::string_view local) const {
  for (const Node& c : children)
    if (c.Is(ns, local)) return &c;
  return nullptr;
}

// Joins the direct text only; text inside child elements is not included.
std::string Node::Text() const {
  std::string out;
  for (const Node& c : children)
    if (c.isText) out += c.text;
  return out;
}

// Looks at this element alone. Inheriting from ancestors is up to the caller, as ParseProppatch
// does.
std::string Node::Lang() const {
  for (const auto& [name, value] : attributes)
    if (name.ns == kXmlNs && name.local == "lang") return value;
  return {};
}

Result<Node> ParseXml(std::string_view text, const ParseLimits& limits) {
  if (text.size() > limits.maxBytes) return Fail("XML body too large");
  const XML_Char sep[] = {kNsSeparator, '\0'};
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, sep[0]));
  // An Error, not a Fail: the body is not to blame.
  if (!parser) return Error("XML parser could not be made");
  ParseState s;
  s.parser = parser.get();
  s.limits = &limits;
  XML_SetUserData(s.parser, &s);
  XML_SetElementHandler(s.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(s.parser, onText);
  XML_SetStartDoctypeDeclHandler(s.parser, onDoctype);
  XML_SetEntityDeclHandler(s.parser, onEntityDecl);
  XML_SetParamEntityParsing(s.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks this as the last piece, so a truncated document is an error instead of a wait
  // for more.
  XML_Status done = XML_Parse(s.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  // Checked before the status, because a stopped parse also reports an error and its message would
  // hide the real reason.
  if (!s.refusal.empty()) return Fail(s.refusal);
  if (done != XML_STATUS_OK)
    return Fail(std::string("XML body is not well-formed: ") + XML_ErrorString(XML_GetErrorCode(s.parser)));
  if (!s.haveRoot) return Fail("XML body has no element");
  return std::move(s.root);
}

std::string WriteFragment(const Node& element) {
  std::string out;
  // Writes only the content; the element's own tag is left to the caller.
  writeChildren(out, element, 0);
  return out;
}

namespace {

// The character reference that stands for `c` in text, or inside a quoted attribute value, or empty
// where `c` stands as it is. A CR is always a reference (a parser would fold it into a line feed); in
// an attribute so are the quote, LF and tab (a parser would turn white space into spaces).
std::string_view referenceFor(char c, bool attribute) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\r':
      return "&#13;";
    case '"':
      return attribute ? "&quot;" : "";
    case '\n':
      return attribute ? "&#10;" : "";
    case '\t':
      return attribute ? "&#9;" : "";
    default:
      return "";
  }
}

void appendEscaped(std::string& out, std::string_view text, bool attribute) {
  // Runs without markup characters are copied whole: most text has none.
  for (;;) {
    // In "a<b" the first pass stops at 1, copies "a", adds the reference and drops two characters;
    // the second copies "b" and returns.
    std::size_t special = 0;
    std::string_view reference;
    while (special < text.size() && (reference = referenceFor(text[special], attribute)).empty()) ++special;
    out.append(text.substr(0, special));
    if (special == text.size()) return;
    out += reference;
    text.remove_prefix(special + 1);
  }
}

}  // namespace

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

void AppendEscapedText(std::string& out, std::string_view text) {
  appendEscaped(out, text, false);
}

// For values in double quotes: an apostrophe is not replaced.
std::string EscapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, true);
  return out;
}

// Leaves the tag without its closing bracket, so callers can add attributes or end it as an empty
// element.
void OpenTag(std::string& out, const Name& name, std::string_view prefix) {
  out += '<';
  if (name.ns == kDavNs) {
    out += "D:";
    out += name.local;
  } else if (name.ns.empty()) {
    // No default namespace is declared by these writers, so a bare name stays in no namespace.
    out += name.local;
  } else {
    out += prefix;
    out += ':';
    out += name.local;
    out += " xmlns:";
    out += prefix;
    out += "=\"";
    out += EscapeAttribute(name.ns);
    out += '"';
  }
}

// Needs the same name and prefix as the matching OpenTag, or the tags will not pair.
void CloseTag(std::string& out, const Name& name, std::string_view prefix) {
  out += "</";
  if (name.ns == kDavNs) {
    out += "D:";
  } else if (!name.ns.empty()) {
    out += prefix;
    out += ':';
  }
  out += name.local;
  out += '>';
}

}  // namespace tarnwick::dav
