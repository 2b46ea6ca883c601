#include "data/json_text.h"

#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::data {
namespace {

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The reply writer's check and compact form must agree with the JSON reader's and CompactJson on
// every text, sound or not.
TEST(JsonTextTest, AgreesWithTheJsonReaderAndCompactJson) {
  const std::string texts[] = {
      R"({"n":0,"text":"value number 0"})",
      R"( { "x" : [1, 2.5e3, -0, true, false, null] } )",
      "\"tab\\tquote\\\"backslash\\\\ \\u003c\"",
      R"("a<b>&c")",
      "\"caf\xc3\xa9 \xe2\x80\xa8 line\"",
      "\"bad \xff byte\"",
      "[\"\\\"\", \"]\"]",
      "\n\t 7 \r\n",
      nested(1000),
      // Not JSON.
      "",
      "   ",
      "1 2",
      R"({"a":1,})",
      "\"control \x01 byte\"",
      "\"open",
      "[1]]",
      R"({"a" 1})",
      nested(1001),
  };
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  // The same bytes at every offset of a sixteen-byte block: escapes, quotes and bytes that compacting
  // changes, on block boundaries and across them.
  for (const std::string tail :
       {R"(\"x")", R"(\\"," y ")", R"(<")", R"(",  "b")", "\xc3\xa9\"", R"(\u003c")"}) {
    for (std::size_t pad = 0; pad < 20; ++pad) {
      all.push_back("[\"" + std::string(pad, 'a') + tail + "]");
      all.push_back("[\"" + std::string(pad, ' ') + tail + ",\"" + std::string(20, 'z') + "\"]");
    }
  }
  for (const std::string& text : all) {
    const bool valid = ValidateJson(text).has_value();
    EXPECT_EQ(IsJson(text), valid) << text.substr(0, 40);
    if (!valid) continue;
    std::string scratch;
    EXPECT_EQ(CompactText(text, scratch), CompactJson(text)) << text.substr(0, 40);
  }
}

// Input objects read without a document give what ParseRawObject gives: the same members in the
// same order, a later duplicate's value in the earlier one's place; escaped names and texts that are
// not objects are left to it.
TEST(JsonTextTest, ScannedObjectsAgreeWithParseRawObject) {
  const std::string objects[] = {
      R"({})",
      R"( { "key" : { "a" : "}\"]" } , "iter":[1,{"x":[]}],"n":null,"s":"a,b" } )",
      R"({"key":1,"KEY":2,"key":3})",
      R"({"count":true,"count":false})",
  };
  for (const std::string& text : objects) {
    std::vector<RawMember> scanned;
    ASSERT_TRUE(IsJson(text));
    ASSERT_TRUE(ScanRawObject(text, scanned)) << text;
    auto parsed = ParseRawObject(text);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(scanned.size(), parsed->size()) << text;
    for (std::size_t i = 0; i < scanned.size(); ++i) {
      EXPECT_EQ(scanned[i].key, (*parsed)[i].key) << text;
      EXPECT_EQ(scanned[i].value, (*parsed)[i].value) << text;
    }
  }
  for (const std::string text : {R"({"k\u0065y":1})", "[1]", R"("text")", "  7"}) {
    std::vector<RawMember> scanned;
    EXPECT_FALSE(ScanRawObject(text, scanned)) << text;
    EXPECT_TRUE(scanned.empty());
  }
}

}  // namespace
}  // namespace tarnwick::data
