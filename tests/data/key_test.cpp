#include "data/key.h"

#include "data/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::data {
namespace {

// The stored form, which the view of it must give too.
std::string stored(const std::string& text) {
  const Key key(text);
  auto bytes = key.Bytes();
  EXPECT_TRUE(bytes.has_value()) << text;
  std::string scratch;
  auto view = key.BytesView(scratch);
  EXPECT_TRUE(view.has_value()) << text;
  if (bytes && view) {
    EXPECT_EQ(*view, *bytes) << text;
  }
  return bytes ? *bytes : std::string();
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(KeyTest, StoredForms) {
  struct Case {
    std::string text;
    std::string prefixHex;  // the 8-byte number prefix, empty for none
    std::string json;       // what follows it
  } cases[] = {
      {"1", "3ff0000000000000", "1"},
      {"1.0", "3ff0000000000000", "1.0"},
      {"-0", "8000000000000000", "-0"},
      {"-2.5e0", "c004000000000000", "-2.5e0"},
      {"1e-400", "0000000000000000", "1e-400"},  // underflow reads as zero
      {"1e400", "", "1e400"},                    // beyond a double: text alone
      {" 5 ", "4014000000000000", "5"},
      {"123456789012345", "42dc12218377de40", "123456789012345"},
      {"-999999999999999", "c30c6bf52633fff8", "-999999999999999"},
      {"9007199254740993", "4340000000000000", "9007199254740993"},  // rounds to the nearest double
      {"\"1\"", "", "\"1\""},
      {"\"k\"", "", "\"k\""},
      {"\"a plain key\"", "", "\"a plain key\""},
      {" { \"x\" : [1, 2] } ", "", "{\"x\":[1,2]}"},
      {"\"a <b> & c\"", "", "\"a \\u003cb\\u003e \\u0026 c\""},
      {"\"\xE2\x80\xA8|\xE2\x80\xA9\"", "", "\"\\u2028|\\u2029\""},
      {"\"keep \\\" \\u0041 and  spaces\"", "", "\"keep \\\" \\u0041 and  spaces\""},
      {"null", "", "null"},
      {"true", "", "true"},
  };
  for (const auto& c : cases) {
    const std::string bytes = stored(c.text);
    const std::size_t prefix = c.prefixHex.size() / 2;
    ASSERT_GE(bytes.size(), prefix) << c.text;
    EXPECT_EQ(hex(bytes.substr(0, prefix)), c.prefixHex) << c.text;
    EXPECT_EQ(bytes.substr(prefix), c.json) << c.text;

    auto back = fromBytes(bytes);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Text();
    EXPECT_EQ(back->Text(), c.json) << c.text;
  }
}

// Stored keys read back say when their text is known to need no further check on the way out; keys
// in a file from elsewhere may have any form, and those are left to the caller's check.
TEST(KeyTest, StoredKeyTextsKnownCompact) {
  struct Case {
    std::string stored;
    std::string text;
    bool known;
  } cases[] = {
      {stored("\"key000\""), "\"key000\"", true},
      {stored("\"\""), "\"\"", true},
      {stored("-1.5"), "-1.5", true},
      {stored("1e100"), "1e100", false},  // exponents of three digits are left to the full check
      {stored("123456789012345678901234567890123456789012"), "123456789012345678901234567890123456789012",
       false},
      {stored("[1,2]"), "[1,2]", false},
      {stored("\"\\u0041\""), "\"\\u0041\"", false},
      // Forms the server never writes.
      {"\"a<b\"", "\"a<b\"", false},
      {" [1, 2] ", "[1, 2]", false},
  };
  for (const Case& c : cases) {
    bool known = !c.known;
    auto text = StoredKeyText(c.stored, known);
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(known, c.known) << c.text;
    if (known) {
      EXPECT_TRUE(IsCompactSound(*text)) << c.text;
      EXPECT_TRUE(IsCompactSound(*text, 63)) << c.text;
    }
  }
}

TEST(KeyTest, InvalidJsonIsASyntaxError) {
  for (const char* text : {"", "{", "'a'", "1 2", "tru", "01", "-", "1.", "\"a", "\"\x01\""}) {
    auto bytes = Key(text).Bytes();
    ASSERT_FALSE(bytes.has_value()) << text;
    EXPECT_EQ(bytes.error().Kind(), ErrorKind::JsonSyntax) << text;
    std::string scratch;
    auto view = Key(text).BytesView(scratch);
    ASSERT_FALSE(view.has_value()) << text;
    EXPECT_EQ(view.error().Text(), bytes.error().Text()) << text;
  }
  auto empty = fromBytes("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Kind(), ErrorKind::JsonSyntax);
  EXPECT_FALSE(fromBytes("\x01\x02\x03").has_value());
}

TEST(KeyTest, StoredFormsFixTheOrderOfKeys) {
  // Ascending byte order of stored forms.
  const std::vector<std::string> ascending = {"0",    "1e-200",    "\"a\"", "\"b\"", "1",     "1.0",
                                              "2",    "10",        "1e100", "[1]",   "false", "null",
                                              "true", "{\"x\":1}", "-0",    "-1",    "-2",    "-1e300"};
  std::vector<std::string> bytes;
  for (const auto& text : ascending) bytes.push_back(stored(text));
  for (std::size_t i = 1; i < bytes.size(); ++i)
    EXPECT_LT(bytes[i - 1], bytes[i]) << ascending[i - 1] << " before " << ascending[i];
  EXPECT_NE(stored("1"), stored("1.0"));
  EXPECT_NE(stored("1"), stored("\"1\""));
}

}  // namespace
}  // namespace tarnwick::data
