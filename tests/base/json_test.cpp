/*
 * Checks the JSON layer from both sides: records and values written as text, and text read into
 * records, raw spans or parsed values. The records declared first drive the write and read tests;
 * Outer has a member of each supported shape and Plain shows what is written without OmitEmpty.
 * Failed reads are told apart by kind, JsonSyntax for malformed text and JsonType for sound text
 * of the wrong shape.
 */
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <limits>

namespace tarnwick {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

struct Inner {
  std::string City;
  std::vector<int> Codes;
};
// The macro ties JSON names to members, and their order here is the order in which they are
// written.
TW_JSON_RECORD(Inner, Member("city", &Inner::City), Member("codes", &Inner::Codes, OmitEmpty));

// Pairs each kind of member the reader and writer treat differently: scalars, a nested record, a
// list, a map, an optional, a free value, raw text, bytes and a narrow integer.
struct Outer {
  std::string Name;
  std::int64_t Count = 0;
  double Ratio = 0;
  bool Admin = false;
  Inner Home;
  std::vector<std::string> Tags;
  std::map<std::string, int> Scores;
  std::optional<std::string> Note;
  json::value Extra;
  RawJson Raw;
  Bytes Blob;
  std::uint8_t Small = 0;
};
TW_JSON_RECORD(Outer, Member("name", &Outer::Name), Member("count", &Outer::Count, OmitEmpty),
               Member("ratio", &Outer::Ratio, OmitEmpty), Member("admin", &Outer::Admin, OmitEmpty),
               Member("home", &Outer::Home), Member("tags", &Outer::Tags, OmitEmpty),
               Member("scores", &Outer::Scores, OmitEmpty), Member("note", &Outer::Note, OmitEmpty),
               Member("extra", &Outer::Extra, OmitEmpty), Member("raw", &Outer::Raw, OmitEmpty),
               Member("blob", &Outer::Blob, OmitEmpty), Member("small", &Outer::Small, OmitEmpty));

// Same members without OmitEmpty: everything is written, empty or not.
struct Plain {
  std::string Name;
  std::optional<int> Maybe;
  RawJson Raw;
  std::vector<int> List;
};
TW_JSON_RECORD(Plain, Member("name", &Plain::Name), Member("maybe", &Plain::Maybe),
               Member("raw", &Plain::Raw), Member("list", &Plain::List));

TEST(JsonWrite, EscapesStringsHtmlSafeAndReplacesInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"tab\tnl\ncr\r\x01\\", R"("tab\tnl\ncr\r\u0001\\")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff!", R"("bad\ufffd!")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},            // truncated sequence: one per byte
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},  // overlong "/"
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJson(json::value(c.in)), c.out) << c.in;
  // Keys are escaped the same way.
  EXPECT_EQ(WriteJson(json::value(json::object{{"<k>", 1}})), R"({"\u003ck\u003e":1})");
}

TEST(JsonWrite, NumbersInShortestReadableForm) {
  struct Case {
    json::value in;
    std::string out;
  };
  // Plain digits hold up to 1e20 and down to 0.000001; 1e21 and 1e-7 switch to an exponent. The
  // integer -9007199254740993 lies just beyond what a double holds exactly, so a detour through
  // double would change its last digit. NaN has no JSON form and becomes null.
  const Case cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {std::int64_t{-9007199254740993}, "-9007199254740993"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJson(c.in), c.out);
  // Widened to double, 0.1f would print as 0.10000000149011612. Both paths must keep the short
  // form of the float.
  EXPECT_EQ(WriteJson(0.1f), "0.1");
  EXPECT_EQ(WriteJson(ToJsonValue(0.1f)), "0.1");
}

TEST(JsonWrite, RecordMembersInDeclaredOrderWithOmitEmpty) {
  Outer empty;
  // Name and home are declared without OmitEmpty, so they appear even when empty, and the empty
  // codes list inside home is left out.
  EXPECT_EQ(WriteJson(empty), R"({"name":"","home":{"city":""}})");

  Outer full;
  full.Name = "n";
  full.Count = 3;
  full.Ratio = 0.25;
  full.Admin = true;
  full.Home = {"Oslo", {1, 2}};
  full.Tags = {"a", "b"};
  full.Scores = {{"x", 1}};
  full.Note = "";  // present though empty: written
  full.Extra = json::object{{"k", nullptr}};
  // Raw text is compacted on writing: the spaces between tokens go, the one inside "a b" stays,
  // and the angle bracket in the key is escaped.
  full.Raw = {" [ 1 , \"a b\" , {\"<\" : true} ] "};
  // Bytes are written as base64: ff 00 41 splits into 63, 48, 1 and 1, which gives "/wBB".
  full.Blob = {0xff, 0x00, 0x41};
  full.Small = 7;
  EXPECT_EQ(WriteJson(full),
            R"({"name":"n","count":3,"ratio":0.25,"admin":true,"home":{"city":"Oslo","codes":[1,2]},)"
            R"("tags":["a","b"],"scores":{"x":1},"note":"","extra":{"k":null},)"
            R"("raw":[1,"a b",{"\u003c":true}],"blob":"/wBB","small":7})");

  // ToJsonValue gives the same members and order.
  EXPECT_EQ(WriteJson(ToJsonValue(full)), WriteJson(full));

  Plain plain;
  // Without OmitEmpty an unset optional and empty raw text are written as null, but an empty list
  // as [].
  EXPECT_EQ(WriteJson(plain), R"({"name":"","maybe":null,"raw":null,"list":[]})");
}

TEST(JsonRead, RoundTripsARecord) {
  Outer full;
  // Both special characters are escaped on writing, so they must come back as themselves.
  full.Name = "n\u2028<";
  full.Count = -5;
  full.Ratio = 1.5;
  full.Home = {"Bergen", {3}};
  full.Tags = {"t"};
  full.Scores = {{"a", 1}, {"b", 2}};
  full.Note = "note";
  full.Extra = json::array{1, "two"};
  full.Raw = {"{\"a\":[1,2]}"};
  full.Blob = {1, 2, 3, 4};
  // The largest value an 8-bit member can take; 256 is refused in the type error cases below.
  full.Small = 255;
  Outer back;
  ASSERT_TRUE(ReadJson(WriteJson(full), back));
  // The records have no equality operator, so their written forms are compared.
  EXPECT_EQ(WriteJson(back), WriteJson(full));
}

TEST(JsonRead, MatchesNamesWithoutCaseIgnoresUnknownAndLastDuplicateWins) {
  Outer out;
  // The matched members are set in the order of the text, so "second" replaces "first" and the
  // later COUNT gives 2.
  ASSERT_TRUE(ReadJson(R"({"NAME":"first","unknown":[1,{"x":2}],"Name":"second","HOME":{"CiTy":"Oslo"},)"
                       R"("count":1,"COUNT":2})",
                       out));
  EXPECT_EQ(out.Name, "second");
  EXPECT_EQ(out.Home.City, "Oslo");
  EXPECT_EQ(out.Count, 2);
}

TEST(JsonRead, NullLeavesScalarsAndClearsContainers) {
  Outer out;
  out.Name = "kept";
  out.Count = 4;
  out.Tags = {"x"};
  out.Note = "y";
  out.Extra = 1;
  // A null leaves a string or number as it was, empties a list and an optional, and sets a free
  // value to null. A raw member stores the word null itself as its text.
  ASSERT_TRUE(ReadJson(R"({"name":null,"count":null,"tags":null,"note":null,"extra":null,"raw":null})", out));
  EXPECT_EQ(out.Name, "kept");
  EXPECT_EQ(out.Count, 4);
  EXPECT_TRUE(out.Tags.empty());
  EXPECT_FALSE(out.Note.has_value());
  EXPECT_TRUE(out.Extra.is_null());
  EXPECT_EQ(out.Raw.text, "null");
}

TEST(JsonRead, WrongTypeIsATypeErrorNamingMemberAndTypes) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The path in a message grows with the nesting: an index for lists, a dot for records and maps.
  // A number with a fraction and one out of range, such as 256 or -1 for 8 bits, get the same
  // wording. With no member to name, the message starts with "JSON value".
  const Case cases[] = {
      {R"({"name":5})", R"(member "name": expected a string, got a number)"},
      {R"({"admin":"yes"})", R"(member "admin": expected a boolean, got a string)"},
      {R"({"count":2.5})", R"(member "count": expected an integer, got a number)"},
      {R"({"small":256})", R"(member "small": expected an integer, got a number)"},
      {R"({"small":-1})", R"(member "small": expected an integer, got a number)"},
      {R"({"ratio":true})", R"(member "ratio": expected a number, got a boolean)"},
      {R"({"tags":"a"})", R"(member "tags": expected a list, got a string)"},
      {R"({"tags":["a",1]})", R"(member "tags[1]": expected a string, got a number)"},
      {R"({"home":{"codes":[1,"x"]}})", R"(member "home.codes[1]": expected an integer, got a string)"},
      {R"({"home":[]})", R"(member "home": expected an object (Inner), got a list)"},
      {R"({"scores":{"a":"b"}})", R"(member "scores.a": expected an integer, got a string)"},
      {R"({"note":{}})", R"(member "note": expected a string, got an object)"},
      {"[1]", "JSON value: expected an object (Outer), got a list"},
  };
  for (const auto& c : cases) {
    // A new record for each case, so nothing read before an error carries over.
    Outer out;
    auto status = ReadJson(c.text, out);
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error().Kind(), ErrorKind::JsonType) << c.text;
    EXPECT_EQ(status.error().Text(), c.message);
  }
  Outer out;
  auto blob = ReadJson(R"({"blob":"not base64!"})", out);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().Kind(), ErrorKind::JsonType);
  // The member's path comes first, followed by the base64 decoder's own message.
  EXPECT_THAT(blob.error().Text(), HasSubstr("member \"blob\": illegal base64 data"));
}

TEST(JsonRead, IntegralNumbersInAnyFormFitIntegers) {
  Outer out;
  // A number counts as an integer if its value is whole, whatever its spelling: 2.0 gives 2 and
  // 1e2 gives 100.
  ASSERT_TRUE(ReadJson(R"({"count":2.0,"small":1e2})", out));
  EXPECT_EQ(out.Count, 2);
  EXPECT_EQ(out.Small, 100);
  ASSERT_TRUE(ReadJson(R"({"count":-9223372036854775808})", out));
  EXPECT_EQ(out.Count, std::numeric_limits<std::int64_t>::min());
  // One more than the largest 64-bit signed value, 9223372036854775807. It must fail and not wrap
  // round, though its negative above still fits.
  EXPECT_FALSE(ReadJson(R"({"count":9223372036854775808})", out));
  EXPECT_FALSE(ReadJson(R"({"count":1e19})", out));
}

TEST(JsonRead, RawMemberKeepsExactSourceText) {
  Outer out;
  // Reading keeps the spaces inside the value and the form of its numbers, unlike writing, which
  // compacts. RAW matches the same member without regard to case, so the later value remains.
  ASSERT_TRUE(ReadJson("{\"raw\" :  { \"a\" : [1, 2.50] } , \"RAW\": [ 1e2 ]\n}", out));
  EXPECT_EQ(out.Raw.text, "[ 1e2 ]");
  // At the top level the white space around the value is dropped.
  ASSERT_TRUE(ReadJson(" \"x\"  ", out.Raw));
  EXPECT_EQ(out.Raw.text, "\"x\"");
}

TEST(JsonParse, MalformedTextIsASyntaxErrorWithOffset) {
  struct Case {
    std::string text;
    std::string fragment;
  };
  // Offsets count from 0 and point at the character that does not fit: in the third text the 1
  // stands at offset 5. Text that stops too early is reported as an unexpected end instead.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"{\"a\":", "unexpected end of input"},
      {"{\"a\" 1}", "at offset 5"},
      {"[1,]", "at offset 3"},
      {"{} x", "'x' after the value at offset 3"},
      {"nul", "unexpected end of input"},
      {"\"\x01\"", "offset 1"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseJson(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Kind(), ErrorKind::JsonSyntax) << c.text;
    EXPECT_THAT(parsed.error().Text(), HasSubstr(c.fragment)) << c.text;
  }
  Outer out;
  // ReadJson must report the same kind as ParseJson when the text itself is broken, not a type
  // error for the name.
  auto status = ReadJson("{\"name\":}", out);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Kind(), ErrorKind::JsonSyntax);
}

TEST(JsonParse, DeepNestingWithinLimitParsesAndBeyondFails) {
  // The nesting limit must lie between 500 and 5000 levels. Beyond it the parser returns an error,
  // so deep input cannot use up the stack.
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(ParseJson(ok));
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto parsed = ParseJson(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Kind(), ErrorKind::JsonSyntax);
}

TEST(JsonParse, InvalidUtf8IsReadAndWrittenAsReplacement) {
  // The bad byte does not make the parse fail; it shows up as one replacement character when
  // written.
  auto parsed = ParseJson("\"a\xff\"");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(WriteJson(*parsed), R"("a\ufffd")");
}

TEST(JsonRaw, ObjectMembersGiveExactValueSpans) {
  // The string value holds a closing brace, a closing bracket and an escaped quote, so a scan for
  // the end of a value that ignored strings would stop too soon.
  std::string text =
      " { \"k1\" : { \"a\" : [1,  2] } ,\n \"k\\\"2\":\"s}t]r\\\"\" , \"n\" : -1.50e3, \"k1\" : true, "
      "\"e\":[ ] } ";
  auto members = ParseRawObject(text);
  ASSERT_TRUE(members);
  // Five members are written but k1 occurs twice, which leaves four.
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "k1");
  EXPECT_EQ((*members)[0].value, "true");  // a later duplicate replaces the value in place
  // Keys are unescaped, while values keep their source text, quotes and escapes included.
  EXPECT_EQ((*members)[1].key, "k\"2");
  EXPECT_EQ((*members)[1].value, "\"s}t]r\\\"\"");
  EXPECT_EQ((*members)[2].value, "-1.50e3");
  EXPECT_EQ((*members)[3].value, "[ ]");

  auto empty = ParseRawObject(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A list is valid JSON but not an object, hence a type error; the text without its closing brace
  // is a syntax error.
  auto list = ParseRawObject("[1]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Kind(), ErrorKind::JsonType);
  auto bad = ParseRawObject("{\"a\":1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Kind(), ErrorKind::JsonSyntax);
}

TEST(JsonRaw, ValidateGivesTheSpanOfOneValue) {
  auto span = ValidateJson("\n  {\"a\" : [ 1 ]}\t ");
  ASSERT_TRUE(span);
  // The span runs from the first to the last character of the value, without the white space
  // around it.
  EXPECT_EQ(*span, "{\"a\" : [ 1 ]}");
  // A second value after the first is refused, and so is text that holds only spaces.
  EXPECT_FALSE(ValidateJson("1 2"));
  EXPECT_FALSE(ValidateJson("  "));
  // Only the spaces outside strings go. Those in the key and before the closing quote stay, and
  // the angle bracket is escaped.
  EXPECT_EQ(CompactJson(" { \"a b\" : [ 1 , \"<\\\" \" ] } "), R"({"a b":[1,"\u003c\" "]})");
}

TEST(JsonIndented, SortsKeysByByteAndIndentsFourSpaces) {
  // The keys are given out of order on purpose. Comparison by byte puts MaxHeaderBytes before
  // address, since capitals come before small letters. Nested objects are sorted as well, lists
  // keep their order, and empty containers stay on one line.
  json::value v = json::object{{"port", ""},
                               {"address", ""},
                               {"MaxHeaderBytes", 0},
                               {"list", json::array{1, json::object{{"b", 1}, {"a", 2}}}},
                               {"empty", json::object{}},
                               {"none", json::array{}},
                               {"html", "<&>"}};
  EXPECT_EQ(WriteJsonIndented(v),
            "{\n"
            "    \"MaxHeaderBytes\": 0,\n"
            "    \"address\": \"\",\n"
            "    \"empty\": {},\n"
            "    \"html\": \"\\u003c\\u0026\\u003e\",\n"
            "    \"list\": [\n"
            "        1,\n"
            "        {\n"
            "            \"a\": 2,\n"
            "            \"b\": 1\n"
            "        }\n"
            "    ],\n"
            "    \"none\": [],\n"
            "    \"port\": \"\"\n"
            "}");
  EXPECT_EQ(WriteJsonIndented(json::object{}), "{}");
}

TEST(JsonFold, EqualFoldIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(EqualFold("CSRFToken", "csrftoken"));
  // A common start is not enough; the lengths must match too.
  EXPECT_FALSE(EqualFold("name", "names"));
  EXPECT_FALSE(EqualFold("a[", "A{"));  // '[' and '{' differ by the case bit but are not letters
}

}  // namespace
}  // namespace tarnwick
