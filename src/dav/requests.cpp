/*
 * Turns the XML bodies of PROPFIND, PROPPATCH and LOCK into plain records. Each parser has
 * ParseXml build a tree, checks the root element and walks the children it knows; a body of the
 * wrong shape is refused with a message. A blank body is an answer of its own for PROPFIND and
 * LOCK, but an error for PROPPATCH.
 */
#include "dav/requests.h"

#include <optional>

namespace tarnwick::dav {

namespace {

bool blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::vector<Name> names(const Node& prop) {
  std::vector<Name> out;
  for (const Node* e : prop.Elements()) out.push_back(e->name);
  return out;
}

}  // namespace

Result<Propfind> ParsePropfind(std::string_view body) {
  Propfind out;
  if (blank(body)) return out;
  TW_TRY_ASSIGN(Node root, ParseXml(body));
  if (!root.Is(kDavNs, "propfind")) return Fail("PROPFIND body must be a DAV:propfind element");
  bool chosen = false;
  for (const Node* e : root.Elements()) {
    if (e->Is(kDavNs, "allprop") || e->Is(kDavNs, "propname") || e->Is(kDavNs, "prop")) {
      // The three kinds exclude each other, and repeating one is refused too.
      if (chosen) return Fail("PROPFIND body asks for more than one kind of answer");
      chosen = true;
      if (e->Is(kDavNs, "allprop")) out.kind = Propfind::AllProp;
      if (e->Is(kDavNs, "propname")) out.kind = Propfind::PropName;
      if (e->Is(kDavNs, "prop")) {
        out.kind = Propfind::Prop;
        out.props = names(*e);
      }
    } else if (e->Is(kDavNs, "include")) {
      for (Name& n : names(*e)) out.props.push_back(std::move(n));
    }
  }
  // An include element alone does not choose a kind, so it ends here.
  if (!chosen) return Fail("PROPFIND body names no properties");
  // Names gathered from an include element have no meaning when only property names are asked for.
  if (out.kind == Propfind::PropName) out.props.clear();
  return out;
}

Result<std::vector<PropChange>> ParseProppatch(std::string_view body) {
  TW_TRY_ASSIGN(Node root, ParseXml(body));
  if (!root.Is(kDavNs, "propertyupdate")) return Fail("PROPPATCH body must be a DAV:propertyupdate element");
  std::vector<PropChange> out;
  std::string rootLang = root.Lang();
  for (const Node* op : root.Elements()) {
    bool remove = op->Is(kDavNs, "remove");
    // Unknown elements are passed over, not refused.
    if (!remove && !op->Is(kDavNs, "set")) continue;
    std::string opLang = op->Lang().empty() ? rootLang : op->Lang();
    for (const Node* prop : op->Elements()) {
      if (!prop->Is(kDavNs, "prop")) continue;
      // The language is inherited step by step, from the root to the operation, to prop, to the
      // property itself; the nearest non-empty one wins. With "en" on the root and "de" on prop, a
      // property without its own gets "de".
      std::string propLang = prop->Lang().empty() ? opLang : prop->Lang();
      for (const Node* p : prop->Elements()) {
        PropChange change{.remove = remove, .name = p->name};
        if (!remove) {
          change.value = WriteFragment(*p);
          change.lang = p->Lang().empty() ? propLang : p->Lang();
        }
        // Document order is kept because ApplyChanges applies the list in turn, so a set followed
        // by a remove of one name ends with it removed.
        out.push_back(std::move(change));
      }
    }
  }
  if (out.empty()) return Fail("PROPPATCH body changes no property");
  return out;
}

Result<std::optional<LockInfo>> ParseLockInfo(std::string_view body) {
  // An empty optional inside a successful result, which callers must tell apart from a failure.
  if (blank(body)) return std::optional<LockInfo>();
  TW_TRY_ASSIGN(Node root, ParseXml(body));
  if (!root.Is(kDavNs, "lockinfo")) return Fail("LOCK body must be a DAV:lockinfo element");
  const Node* scope = root.Child(kDavNs, "lockscope");
  const Node* type = root.Child(kDavNs, "locktype");
  if (scope == nullptr || type == nullptr) return Fail("LOCK body needs a lockscope and a locktype");
  LockInfo info;
  // Exclusive is looked for first, so it wins if both are present.
  if (scope->Child(kDavNs, "exclusive") != nullptr) {
    info.exclusive = true;
  } else if (scope->Child(kDavNs, "shared") != nullptr) {
    info.exclusive = false;
  } else {
    return Fail("LOCK scope must be exclusive or shared");
  }
  if (type->Child(kDavNs, "write") == nullptr) return Fail("Only write locks are supported");
  // The owner is optional; without one the string stays empty.
  if (const Node* owner = root.Child(kDavNs, "owner")) info.owner = WriteFragment(*owner);
  return std::optional<LockInfo>(std::move(info));
}

}  // namespace tarnwick::dav
