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
    // The one-pass check may leave a text to the others, but never accepts what the reader refuses
    // nor what compacting would change.
    const bool settled = IsCompactSound(text);
    if (!valid) {
      EXPECT_FALSE(settled) << text.substr(0, 40);
      continue;
    }
    if (settled) {
      EXPECT_EQ(CompactJson(text), text) << text.substr(0, 40);
    }
    std::string scratch;
    EXPECT_EQ(CompactText(text, scratch), CompactJson(text)) << text.substr(0, 40);
  }
}

// The forms the one-pass check settles itself, and the rarer ones it leaves to the full check.
TEST(JsonTextTest, OnePassSettlesTheCommonCompactFormsOnly) {
  struct Case {
    std::string text;
    bool settled;
  };
  const Case cases[] = {
      {R"({"n":0,"text":"value number 0"})", true},
      {R"({"x":[1,2.5e3,-0,true,false,null,{},[]]})", true},
      {"\"tab\\tquote\\\"slash\\/ \\u00e9\"", true},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", true},
      {nested(64), true},
      {nested(65), false},
      {R"({"x": 1})", false},
      {R"("a<b")", false},
      {"\"line \xe2\x80\xa8 separator\"", false},
      {"\"bad \xff byte\"", false},
      {R"("\ud83d\ude00")", false},
      {"1e100", false},
      {"12345678901234567890123456789012345678901", false},
      {"truex", false},
      {"[01]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCompactSound(c.text), c.settled) << c.text.substr(0, 40);
}

// A piece checked with the containers around it is settled as the text made around it is, so a
// reply can be checked piece by piece as it is written.
TEST(JsonTextTest, PiecesAreSettledAsInsideTheirContainers) {
  const std::string pieces[] = {
      R"({"n":0,"text":"value number 0"})",
      "\"key\"",
      "-1.5e3",
      "null",
      nested(61),
      nested(62),
      nested(63),
      R"({"x": 1})",
      R"("a<b")",
      "1,2",
      "1 ",
      "",
  };
  for (const std::string& piece : pieces) {
    for (std::size_t depth : {0, 1, 2, 3, 64}) {
      std::string whole = piece;
      for (std::size_t i = 0; i < depth; ++i)
        whole = (i % 2 == 0 ? R"({"k":)" + whole + "}" : "[" + whole + "]");
      EXPECT_EQ(IsCompactSound(piece, depth), IsCompactSound(whole))
          << piece.substr(0, 40) << " in " << depth;
    }
  }
  // Pairs joined as a query's reply joins them: settled as a whole when each piece is.
  std::string reply = "[";
  for (const std::string& piece : {pieces[0], pieces[1], pieces[2], pieces[4]}) {
    ASSERT_TRUE(IsCompactSound(piece, 2)) << piece.substr(0, 40);
    reply += (reply.size() > 1 ? R"(,{"key":)" : R"({"key":)") + pieces[1] + R"(,"value":)" + piece + "}";
  }
  reply += "]";
  EXPECT_TRUE(IsCompactSound(reply));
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
    RawMemberViews views;  // the names as views: the same members
    ASSERT_TRUE(ScanRawObject(text, views)) << text;
    ASSERT_EQ(views.size(), parsed->size()) << text;
    for (std::size_t i = 0; i < scanned.size(); ++i) {
      EXPECT_EQ(scanned[i].key, (*parsed)[i].key) << text;
      EXPECT_EQ(scanned[i].value, (*parsed)[i].value) << text;
      EXPECT_EQ(views[i].key, (*parsed)[i].key) << text;
      EXPECT_EQ(views[i].value, (*parsed)[i].value) << text;
    }
  }
  for (const std::string text : {R"({"k\u0065y":1})", "[1]", R"("text")", "  7"}) {
    std::vector<RawMember> scanned;
    EXPECT_FALSE(ScanRawObject(text, scanned)) << text;
    EXPECT_TRUE(scanned.empty());
    RawMemberViews views;
    EXPECT_FALSE(ScanRawObject(text, views)) << text;
    EXPECT_TRUE(views.empty());
  }
}

}  // namespace
}  // namespace tarnwick::data
