/*
 * Covers the XML side of WebDAV: parsing bodies into namespace-aware nodes, turning request bodies
 * into typed values, and writing escaped multistatus replies. Several tests go full circle,
 * feeding written output back through ParseXml, so they check what the markup means and not just
 * how it is spelled. Property values travel as fragments of markup, which is why escaping and
 * namespace declarations get so much attention.
 */
#include "dav/xml.h"
#include "dav/multistatus.h"
#include "dav/requests.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::dav {
namespace {

// The prefixes a and b both stand for DAV:, so foo lands in the same namespace as propfind. The
// unprefixed bar takes the default urn:x, and xmlns="" switches that default off for baz.
TEST(Xml, NamesAreResolvedByNamespaceNotPrefix) {
  auto doc = ParseXml(
      "<?xml version=\"1.0\"?><a:propfind xmlns:a=\"DAV:\" xmlns=\"urn:x\"><a:prop><b:foo xmlns:b=\"DAV:\"/>"
      "<bar/><baz xmlns=\"\"/></a:prop></a:propfind>");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_TRUE(doc->Is("DAV:", "propfind"));
  const Node* prop = doc->Child("DAV:", "prop");
  ASSERT_NE(prop, nullptr);
  auto e = prop->Elements();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]->name, (Name{"DAV:", "foo"}));
  EXPECT_EQ(e[1]->name, (Name{"urn:x", "bar"}));
  EXPECT_EQ(e[2]->name, (Name{"", "baz"}));
}

// Each body must be refused for the expected reason, not merely fail. Both bodies with a DOCTYPE
// report the document type itself, whether it declares nested entities or points to an external
// file. The last body carries 2 << 20 bytes of text, which is 2 MiB.
TEST(Xml, HostileOrBrokenBodiesAreRefused) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  const char* laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
      "<l>&b;</l>";
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {laughs, "document type"},
      {"<!DOCTYPE x SYSTEM \"file:///etc/passwd\"><x/>", "document type"},
      {"<a><b></a>", "not well-formed"},
      {"<p:a/>", "not well-formed"},  // unbound prefix
      {"<a>&undefined;</a>", "not well-formed"},
      {"", "not well-formed"},
      {deep, "nested too deeply"},
      {"<a>" + std::string(2 << 20, 'x') + "</a>", "too large"},
  };
  for (const Case& c : cases) {
    auto doc = ParseXml(c.body);
    // The body is cut to 60 characters so that a failure does not print the 2 MiB case.
    ASSERT_FALSE(doc.has_value()) << c.body.substr(0, 60);
    EXPECT_TRUE(IsFail(doc.error()));
    EXPECT_NE(doc.error().Text().find(c.message), std::string::npos) << doc.error().Text();
  }
}

TEST(Xml, FragmentsReadBackTheSameAnywhere) {
  auto doc = ParseXml(
      "<r xmlns:z=\"urn:z\"><v>text &amp; &lt;more&gt;<z:inner z:at=\"1&quot;\" plain=\"p\">x</z:inner>"
      "<empty xmlns=\"urn:e\"/>\xF0\x9F\x98\x80</v></r>");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  // The fragment is the content of v without the v element itself, so its text and children land
  // directly under the new parent.
  std::string fragment = WriteFragment(*doc->Child("", "v"));
  // Placed under another prefix binding, the fragment still means the same.
  auto again = ParseXml("<w xmlns:z=\"urn:other\" xmlns=\"urn:default\">" + fragment + "</w>");
  ASSERT_TRUE(again.has_value()) << fragment;
  // Text() returns the element's own text and skips that of its children, so the x inside inner is
  // absent.
  EXPECT_EQ(again->Text(), "text & <more>\xF0\x9F\x98\x80");
  auto parts = again->Elements();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->name, (Name{"urn:z", "inner"}));
  EXPECT_EQ(parts[0]->Text(), "x");
  ASSERT_EQ(parts[0]->attributes.size(), 2u);
  // The new parent binds z to urn:other, yet the attribute is still in urn:z, so the fragment must
  // carry its own declarations. The quote inside the value also has to survive the round trip.
  EXPECT_EQ(parts[0]->attributes[0], (std::pair<Name, std::string>{{"urn:z", "at"}, "1\""}));
  // A default namespace never applies to attributes, so plain stays without one.
  EXPECT_EQ(parts[0]->attributes[1], (std::pair<Name, std::string>{{"", "plain"}, "p"}));
  EXPECT_EQ(parts[1]->name, (Name{"urn:e", "empty"}));
}

TEST(Requests, Propfind) {
  // An empty body is a valid request and means all properties.
  auto all = ParsePropfind("");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->kind, Propfind::AllProp);
  auto names = ParsePropfind("<propfind xmlns=\"DAV:\"><propname/></propfind>");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->kind, Propfind::PropName);
  auto some = ParsePropfind(
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/><x:a xmlns:x=\"urn:x\"/></D:prop></D:propfind>");
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->kind, Propfind::Prop);
  EXPECT_EQ(some->props, (std::vector<Name>{{"DAV:", "getetag"}, {"urn:x", "a"}}));
  // Refused are a root outside DAV:, a wrong root name, a request that names no kind, and one that
  // names two.
  for (const char* bad : {"<propfind/>", "<x xmlns=\"DAV:\"><allprop/></x>", "<propfind xmlns=\"DAV:\"/>",
                          "<propfind xmlns=\"DAV:\"><allprop/><propname/></propfind>"})
    EXPECT_FALSE(ParsePropfind(bad).has_value()) << bad;
}

// The same property is set, removed and set again, so the result depends on the changes staying in
// document order across the set and remove blocks.
TEST(Requests, ProppatchKeepsDocumentOrderAndValues) {
  auto changes = ParseProppatch(
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\" xml:lang=\"en\">"
      "<D:set><D:prop><Z:a>one <Z:b/></Z:a></D:prop></D:set>"
      "<D:remove><D:prop><Z:a/></D:prop></D:remove>"
      "<D:set><D:prop><Z:a xml:lang=\"de\">zwei</Z:a><Z:c/></D:prop></D:set>"
      "</D:propertyupdate>");
  ASSERT_TRUE(changes.has_value()) << changes.error().Text();
  ASSERT_EQ(changes->size(), 4u);
  EXPECT_FALSE((*changes)[0].remove);
  // The value is kept as a fragment that declares its own prefix, because the request's Z binding
  // is not there when the value is read back later.
  EXPECT_EQ((*changes)[0].value, "one <x0:b xmlns:x0=\"urn:z\"/>");
  // The language is inherited from the root element here, while the third change overrides it with
  // its own xml:lang.
  EXPECT_EQ((*changes)[0].lang, "en");
  EXPECT_TRUE((*changes)[1].remove);
  EXPECT_EQ((*changes)[2].value, "zwei");
  EXPECT_EQ((*changes)[2].lang, "de");
  EXPECT_EQ((*changes)[3].name, (Name{"urn:z", "c"}));
  EXPECT_FALSE(ParseProppatch("<propertyupdate xmlns=\"DAV:\"/>").has_value());
}

TEST(Requests, LockInfo) {
  // There are two layers: the outer one tells whether parsing succeeded, the inner one whether a
  // lock was described. A blank body succeeds with nothing inside, which stands for a refresh.
  auto refresh = ParseLockInfo("  ");
  ASSERT_TRUE(refresh.has_value());
  EXPECT_FALSE(refresh->has_value());
  auto shared = ParseLockInfo(
      "<lockinfo xmlns=\"DAV:\"><lockscope><shared/></lockscope><locktype><write/></locktype>"
      "<owner><href>mailto:a@b</href></owner></lockinfo>");
  ASSERT_TRUE(shared.has_value() && shared->has_value());
  EXPECT_FALSE((*shared)->exclusive);
  // Unlike property values, the owner is written with a D prefix it does not declare, so the
  // document it is placed in must bind D to DAV:.
  EXPECT_EQ((*shared)->owner, "<D:href>mailto:a@b</D:href>");
  for (const char* bad :
       {"<lockinfo xmlns=\"DAV:\"><locktype><write/></locktype></lockinfo>",
        "<lockinfo xmlns=\"DAV:\"><lockscope><other/></lockscope><locktype><write/></locktype></lockinfo>",
        "<lockinfo xmlns=\"DAV:\"><lockscope><shared/></lockscope><locktype><read/></locktype></lockinfo>"})
    EXPECT_FALSE(ParseLockInfo(bad).has_value()) << bad;
}

// A carriage return becomes a character reference because an XML parser would turn a literal one
// into a newline. Quotes pass unchanged, so this escaping suits element text but not quoted
// attribute values.
TEST(Xml, EscapedTextKeepsEverythingButMarkup) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain name.txt", "plain name.txt"},
      {"&", "&amp;"},
      {"a&b<c>d\re\"'", "a&amp;b&lt;c&gt;d&#13;e\"'"},
      {"<<>>", "&lt;&lt;&gt;&gt;"},
      {"tail&", "tail&amp;"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(EscapeText(text), escaped) << text;
    // Starting from a non-empty string shows that the text is appended and does not replace what
    // is there.
    std::string out = "x";
    AppendEscapedText(out, text);
    EXPECT_EQ(out, "x" + std::string(escaped)) << text;
  }
}

TEST(Multistatus, IsWellFormedWithEscapedTextAndDeclaredNamespaces) {
  Multistatus ms;
  ms.BeginResponse("/v1/dav/a%20&b<");
  std::string props;
  // WriteProperty takes its value as finished markup, so plain text must be escaped by the caller
  // first, while the fragment in the next call goes in as it is.
  WriteProperty(props, {"DAV:", "displayname"}, EscapeText("a&b<c>"));
  // The quotes in this namespace name must be escaped when it is written as a declaration, or the
  // reply would not parse.
  WriteProperty(props, {"urn:\"q\"", "x"}, "<x0:in xmlns:x0=\"urn:i\">v</x0:in>", "en");
  WriteProperty(props, {"", "plain"});
  ms.Propstat(props, 200);
  ms.EndResponse();
  ms.Response("/v1/dav/b", 423);
  // A listing's member: the folder's escaped head, the member's name escaped here.
  ms.BeginResponse("/v1/dav/f&amp;/", "m&n", true);
  ms.Status(200);
  ms.EndResponse();
  std::string text = ms.Finish();
  auto doc = ParseXml(text);
  ASSERT_TRUE(doc.has_value()) << text;
  auto responses = doc->Elements();
  ASSERT_EQ(responses.size(), 3u);
  // The head arrives already escaped and only m&n is escaped on the way in, so the href reads back
  // with single ampersands. Escaping the head again would leave a visible &amp; in it. The true
  // argument accounts for the closing slash.
  EXPECT_EQ(responses[2]->Child("DAV:", "href")->Text(), "/v1/dav/f&/m&n/");
  EXPECT_EQ(responses[0]->Child("DAV:", "href")->Text(), "/v1/dav/a%20&b<");
  const Node* prop = responses[0]->Child("DAV:", "propstat")->Child("DAV:", "prop");
  auto p = prop->Elements();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0]->Text(), "a&b<c>");
  EXPECT_EQ(p[1]->name, (Name{"urn:\"q\"", "x"}));
  EXPECT_EQ(p[1]->Lang(), "en");
  EXPECT_EQ(p[1]->Child("urn:i", "in")->Text(), "v");
  EXPECT_EQ(p[2]->name, (Name{"", "plain"}));
  EXPECT_EQ(responses[1]->Child("DAV:", "status")->Text(), "HTTP/1.1 423 Locked");
}

}  // namespace
}  // namespace tarnwick::dav
