// Feeds bytes to WebDAV's request parsers as a client would send them: as the XML body of a PROPFIND,
// PROPPATCH and LOCK request and as an If header. Whatever the input, a parser answers or fails; a
// document it accepts gives property values that read back as the same tree once written, since dead
// properties are stored as those written fragments and given back by PROPFIND.
#include "dav/locks.h"
#include "dav/requests.h"
#include "dav/xml.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tarnwick::dav;

namespace {

bool SameTree(const Node& a, const Node& b) {
  if (a.isText != b.isText) return false;
  if (a.isText) return a.text == b.text;
  if (!(a.name == b.name) || a.attributes != b.attributes || a.children.size() != b.children.size())
    return false;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!SameTree(a.children[i], b.children[i])) return false;
  return true;
}

// The children of `element`, written as a fragment inside a wrapper that binds the "D" prefix to DAV:
// and sets no default namespace (as a multistatus reply around a property value), parse back to the
// same children.
void CheckRoundTrip(const Node& element) {
  const std::string wrapped = "<D:w xmlns:D=\"DAV:\">" + WriteFragment(element) + "</D:w>";
  auto again = ParseXml(wrapped, ParseLimits{.maxBytes = 8u << 20, .maxDepth = 128, .maxNodes = 400000});
  if (!again) std::abort();
  if (again->children.size() != element.children.size()) std::abort();
  for (std::size_t i = 0; i < element.children.size(); ++i)
    if (!SameTree(again->children[i], element.children[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto tree = ParseXml(input)) CheckRoundTrip(*tree);
  (void)ParsePropfind(input);
  (void)ParseProppatch(input);
  (void)ParseLockInfo(input);
  (void)ParseIf(input);
  return 0;
}
