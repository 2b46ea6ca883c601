/*
 * Checks the base64, hex and HTML escaping helpers against fixed tables. Base64 texts go through a
 * decoder that returns its own bytes and through one that fills the caller's buffer, and the two
 * must agree on the result and, for bad input, on the error text with its offset.
 */
#include "base/encoding.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tarnwick {
namespace {

TEST(Encoding, Base64StandardWithPadding) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // RFC 4648 section 10.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(std::string_view(c.plain)), c.encoded);
    auto back = Base64DecodeString(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
    // Into a buffer of exactly the size it asks for: a view of the same bytes.
    std::vector<char> buffer(Base64DecodedSizeLimit(std::string_view(c.encoded).size()));
    auto into = Base64DecodeTo(c.encoded, buffer);
    ASSERT_TRUE(into) << c.encoded;
    EXPECT_EQ(*into, c.plain);
  }
  // The bits 11111011 11111111 split into 62, 63 and 60, which are '+', '/' and '8'. The first two
  // tell the standard alphabet from the URL one.
  EXPECT_EQ(Base64Encode(std::string_view("\xfb\xff", 2)), "+/8=");

  struct Bad {
    const char* text;
    const char* message;
  };
  // Leftover characters are reported where the incomplete group of four starts: the text with the
  // newline has nine characters, so byte 8 is named, not byte 4 where the newline stands.
  const Bad bad[] = {
      {"Zg=", "illegal base64 data at input byte 0"},
      {"Zg", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=a", "illegal base64 data at input byte 3"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Zm9v\nYg==", "illegal base64 data at input byte 8"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"Zm9vYm-yZm9v", "illegal base64 data at input byte 6"},  // inside a middle group
  };
  for (const auto& b : bad) {
    auto decoded = Base64Decode(b.text);
    ASSERT_FALSE(decoded) << b.text;
    EXPECT_EQ(decoded.error().Text(), b.message) << b.text;
    // Larger than any of these texts needs, so the failure comes from the text and not from the
    // buffer.
    char buffer[16];
    auto into = Base64DecodeTo(b.text, buffer);
    ASSERT_FALSE(into) << b.text;
    EXPECT_EQ(into.error().Text(), b.message) << b.text;
  }
  char small[2];
  // Four characters decode to three bytes here, one more than fits. A buffer that is too small is
  // a caller's mistake and throws, while bad text returns an error.
  EXPECT_THROW((void)Base64DecodeTo("Zm9v", small), std::length_error);
}

TEST(Encoding, HexRoundTripAndErrors) {
  // The length is given because the data starts with a zero byte, which would end a plain C string
  // at once.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  const std::string_view lower = "0123456789abcdef", upper = "0123456789ABCDEF";
  // Covers all 256 byte values, including those that are negative where char is signed.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const auto at = lower.find(c) != std::string_view::npos ? lower.find(c) : upper.find(c);
    EXPECT_EQ(HexDigit(c), at == std::string_view::npos ? -1 : static_cast<int>(at)) << b;
  }
}

TEST(Text, HtmlEscapeWritesEveryMarkupCharacterAsAReference) {
  EXPECT_EQ(HtmlEscape(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(HtmlEscape("plain ü"), "plain ü");
}

}  // namespace
}  // namespace tarnwick
