// The XML bodies of PROPFIND, PROPPATCH and LOCK, read into plain records. Every malformed body is a
// `Fail` (a 400 reply); nothing in a property value is interpreted.
#pragma once

#include "base/error.h"
#include "dav/xml.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::dav {

struct Propfind {
  enum Kind { AllProp, PropName, Prop } kind = AllProp;
  std::vector<Name> props;  // Prop: the names asked for; AllProp: the names of <include>
};
// An empty body asks for all properties.
Result<Propfind> ParsePropfind(std::string_view body);

// One change of a PROPPATCH, in document order.
struct PropChange {
  bool remove = false;
  Name name;
  std::string value;  // the property element's content as a fragment (WriteFragment); "" for remove
  std::string lang;   // the xml:lang in effect on the property element
};
Result<std::vector<PropChange>> ParseProppatch(std::string_view body);

struct LockInfo {
  bool exclusive = true;
  std::string owner;  // the <owner> element's content as a fragment, or empty
};
// A LOCK body; an empty body is a refresh, given as none.
Result<std::optional<LockInfo>> ParseLockInfo(std::string_view body);

}  // namespace tarnwick::dav
