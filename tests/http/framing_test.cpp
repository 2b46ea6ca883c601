// The framing of finished replies: length, keep-alive and the fields the framing owns.
#include "http/framing.h"

#include <gtest/gtest.h>

namespace tarnwick::http::detail {
namespace {

// One finished reply and the framing expected for it. declared is the length the handler
// announced, -1 for none; written is the number of body bytes it produced.
struct Case {
  const char* name;
  int status;
  bool head_request, http11, keep_alive;
  std::int64_t declared, written;
  const char* length;  // expected Content-Length, "" when none
  bool send_body, keeps;
  bool close_field;  // "Connection: close" in the head
};

// A GET reply with no declared length gets the count written, even 0. With 10 bytes declared and 4
// written the head still promises 10, so the connection must close for the client to learn that
// the rest is not coming. HEAD and 304 replies send no body, so a declared 99 or 500 with nothing
// written is no shortfall; with nothing declared or written, the length is left out.
TEST(FramingTest, LengthAndConnection) {
  const Case cases[] = {
      {"plain body", 200, false, true, true, -1, 40, "40", true, true, false},
      {"empty body", 200, false, true, true, -1, 0, "0", true, true, false},
      {"declared and written", 200, false, true, true, 10, 10, "10", true, true, false},
      {"short of declared closes", 200, false, true, true, 10, 4, "10", true, false, true},
      {"head keeps declared", 200, true, true, true, 99, 0, "99", false, true, false},
      {"head counts written", 200, true, true, true, -1, 12, "12", false, true, false},
      {"head with nothing", 200, true, true, true, -1, 0, "", false, true, false},
      {"304 without length", 304, false, true, true, -1, 0, "", false, true, false},
      {"304 repeats declared", 304, false, true, true, 500, 0, "500", false, true, false},
      {"204 no length", 204, false, true, true, -1, 0, "", false, true, false},
      {"client closes", 200, false, true, false, -1, 3, "3", true, false, true},
      {"http/1.0 keep-alive", 200, false, false, true, -1, 3, "3", true, true, false},
      {"bad status is 500", 42, false, true, true, -1, 3, "3", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    h.Set("Content-Type", "text/plain");
    Frame f = FrameReply({.status = c.status,
                          .header = &h,
                          .head_request = c.head_request,
                          .http11 = c.http11,
                          .keep_alive = c.keep_alive,
                          .declared = c.declared,
                          .written = c.written,
                          .date = "D"});
    std::string want =
        std::string(c.length).empty() ? "" : std::string("Content-Length: ") + c.length + "\r\n";
    if (want.empty()) {
      EXPECT_EQ(f.head.find("Content-Length"), std::string::npos) << f.head;
    } else {
      EXPECT_NE(f.head.find(want), std::string::npos) << f.head;
    }
    EXPECT_EQ(f.send_body, c.send_body);
    EXPECT_EQ(f.keep_alive, c.keeps);
    EXPECT_EQ(f.head.find("Connection: close") != std::string::npos, c.close_field) << f.head;
    EXPECT_EQ(f.head.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(f.head.substr(f.head.size() - 4), "\r\n\r\n");
  }
  Header h;
  // With http11 left at its default the status line says HTTP/1.1, and 42 is replaced by 500.
  // Searching with rfind from position 0 tests for a prefix.
  Frame f = FrameReply({.status = 42, .header = &h, .date = "D"});
  EXPECT_EQ(f.head.rfind("HTTP/1.1 500 ", 0), 0u);
  // HTTP/1.0 closes by default, so a connection that stays open has to be announced, whereas 1.1
  // needs no field for it.
  f = FrameReply({.status = 200, .header = &h, .http11 = false, .date = "D"});
  EXPECT_NE(f.head.find("Connection: keep-alive\r\n"), std::string::npos);
}

// A handler's transfer coding is dropped, its "Connection: close" is honoured, and its Date
// replaces the one passed in. CR and LF each become one space, so the forged Set-Cookie stays
// inside the value of X-Evil with two spaces before it. A name containing a space drops the whole
// field.
TEST(FramingTest, HandlerFieldsCannotBreakTheFraming) {
  Header h;
  h.Set("Content-Length", "5");  // read as declared by the writer, never copied
  h.Set("Transfer-Encoding", "chunked");
  h.Set("Connection", "close");
  h.Set("X-Evil", "a\r\nSet-Cookie: b");
  h.Set("Bad Name", "x");
  h.Set("Date", "mine");
  Frame f = FrameReply({.status = 200, .header = &h, .declared = 5, .written = 5, .date = "D"});
  EXPECT_FALSE(f.keep_alive);
  EXPECT_EQ(f.head.find("chunked"), std::string::npos);
  EXPECT_NE(f.head.find("X-Evil: a  Set-Cookie: b\r\n"), std::string::npos) << f.head;
  EXPECT_EQ(f.head.find("Bad Name"), std::string::npos);
  EXPECT_NE(f.head.find("Date: mine\r\n"), std::string::npos);
  EXPECT_EQ(f.head.find("Date: D"), std::string::npos);
  EXPECT_NE(f.head.find("Content-Length: 5\r\n"), std::string::npos);
}

// Names and values are checked byte by byte wherever a byte stands in them.
TEST(FramingTest, FieldBytesCheckedAtEveryPosition) {
  auto head = [](std::string name, std::string value) {
    Header h;
    h.Add(name, value);
    return FrameReply({.status = 200, .header = &h, .date = "D"}).head;
  };
  const std::string name = "X-A-Long-Field-Name";
  for (std::size_t at = 0; at < name.size(); ++at) {
    // None of these bytes may stand in a field name, and a single one drops the field. Searching
    // for the value finds a leaked field whatever became of its name.
    for (int c : {0x00, 0x09, 0x20, int{':'}, 0x7f, 0x80, 0xff}) {
      std::string bad = name;
      bad[at] = static_cast<char>(c);
      EXPECT_EQ(head(bad, "v").find(": v\r\n"), std::string::npos) << at << " " << c;
    }
    // '!' and '~' are the first and last visible ASCII characters, and both are legal in a name.
    for (int c : {'!', '~', '0'}) {
      std::string good = name;
      good[at] = static_cast<char>(c);
      EXPECT_NE(head(good, "v").find(good + ": v\r\n"), std::string::npos) << at << " " << c;
    }
  }
  const std::string value = "a-long-field-value-of-26b";
  for (std::size_t at = 0; at < value.size(); ++at) {
    // The replaced byte keeps its place, so the value's length does not change, and a blank at
    // either end is not trimmed.
    for (int c : {int{'\r'}, int{'\n'}, 0x00}) {
      std::string broken = value, blanked = value;
      broken[at] = static_cast<char>(c);
      blanked[at] = ' ';
      EXPECT_NE(head("X-V", broken).find("X-V: " + blanked + "\r\n"), std::string::npos) << at << " " << c;
    }
    // These bytes cannot end a header line, so they pass through unchanged, even at the start or
    // end of the value.
    for (int c : {0x01, 0x09, 0x7f, 0x80, 0xff}) {
      std::string kept = value;
      kept[at] = static_cast<char>(c);
      EXPECT_NE(head("X-V", kept).find("X-V: " + kept + "\r\n"), std::string::npos) << at << " " << c;
    }
  }
}

}  // namespace
}  // namespace tarnwick::http::detail
