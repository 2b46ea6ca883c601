// JSON text in and out, shared by every layer for replies and stored records.
//
// Writing is compact, with the HTML-safe escapes (<, >, &, U+2028, U+2029 as \u003c, \u003e, \u0026,
// \u2028, \u2029) and invalid UTF-8 inside strings written as U+FFFD. Numbers: integers as they are,
// doubles in the shortest form that reads back ("1", "0.5", "1e+21", "1e-7"); a non-finite double is
// written as null. Reading tolerates invalid UTF-8 (kept as bytes) and nests up to 1000 levels.
//
// Records are plain structs declared once with TW_JSON_RECORD at namespace scope, beside the struct:
//
//   struct Entry { std::string When; std::string Type; std::optional<int> Count; };
//   TW_JSON_RECORD(Entry, Member("when", &Entry::When), Member("type", &Entry::Type, OmitEmpty),
//                  Member("count", &Entry::Count, OmitEmpty));
//
// Members are written in the declared order (OmitEmpty leaves out "", 0, false, empty lists and maps,
// an absent optional, a null value and an empty RawJson). On reading, member names match exactly or
// else without regard to ASCII case, unknown members are ignored, the last duplicate wins, null leaves a
// member unchanged (except optional, list, map, json value: cleared), and a value of the wrong JSON type
// is an ErrorKind::JsonType error naming the member and both types.
//
// Member types: std::string, bool, integers, float/double, records, std::vector<T>, std::map<std::string,
// T>, std::optional<T>, boost::json::value, RawJson (JSON text kept as it came), Bytes (base64 text).
// All functions are safe from any thread; they keep no state.
#pragma once

#include "base/error.h"
#include "base/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick {

// One JSON value as text. Reading a record keeps the member's exact source text (white space inside
// included) when the record is read from text; writing copies it compacted (white space between tokens
// dropped, strings escaped as above). An empty text stands for an absent value and is written as null.
// The text must be one valid JSON value (use ValidateJson for outside input).
struct RawJson {
  std::string text;
  bool empty() const noexcept { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Bytes written as standard base64 with padding.
using Bytes = std::vector<std::uint8_t>;

// ---- text ----

// Parses exactly one JSON value (white space around it allowed). Malformed text is an
// ErrorKind::JsonSyntax error whose text gives the problem and its byte offset.
Result<boost::json::value> ParseJson(std::string_view text);

// Checks that `text` is exactly one JSON value; gives the value's span inside `text` (surrounding white
// space dropped), valid as long as `text` is. Errors as ParseJson.
Result<std::string_view> ValidateJson(std::string_view text);

// One member of a top-level object with its value's exact source text (a view into the parsed text).
struct RawMember {
  std::string key;         // the member name, unescaped
  std::string_view value;  // the value's source text, white space inside kept
};

// Parses a top-level JSON object into its members in source order; a later duplicate replaces the
// earlier member's value in place. Views point into `text`. Text that is not an object is a JsonType
// error; malformed text a JsonSyntax error.
Result<std::vector<RawMember>> ParseRawObject(std::string_view text);

// Compact text of `raw` (white space between tokens dropped, strings escaped as on writing).
// `raw` must be valid JSON; an empty `raw` gives "null".
std::string CompactJson(std::string_view raw);

// Text indented four spaces per level, one member or element per line, object members in ascending
// byte order of their names, no line end after the last line. Escapes as the compact form.
std::string WriteJsonIndented(const boost::json::value& value);

// ---- records ----

enum MemberFlag : unsigned { NoFlags = 0, OmitEmpty = 1 };

template <class Record, class Field>
struct MemberSpec {
  std::string_view name;
  Field Record::*field;
  unsigned flags;
};

namespace json_record {
using ::tarnwick::OmitEmpty;
template <class Record, class Field>
constexpr MemberSpec<Record, Field> Member(std::string_view name, Field Record::*field, unsigned flags = 0) {
  return {name, field, flags};
}
}  // namespace json_record

// Declares the JSON members of `Type`; use at namespace scope in Type's namespace.
#define TW_JSON_RECORD(Type, ...)                                                               \
  [[maybe_unused]] inline constexpr std::string_view JsonRecordName(std::type_identity<Type>) { \
    return #Type;                                                                               \
  }                                                                                             \
  [[maybe_unused]] inline constexpr auto JsonMembers(std::type_identity<Type>) {                \
    using namespace ::tarnwick::json_record;                                                    \
    return std::make_tuple(__VA_ARGS__);                                                        \
  }                                                                                             \
  static_assert(true)

template <class T>
concept JsonRecord = requires {
  JsonMembers(std::type_identity<T>{});
};

// Forward declarations of the entry points; definitions follow the helpers below.
template <class T>
std::string WriteJson(const T& value);
template <class T>
boost::json::value ToJsonValue(const T& value);
template <class T>
Status ReadJson(const boost::json::value& json, T& out);
template <class T>
Status ReadJson(std::string_view text, T& out);

namespace json_detail {

// Bytes the writer puts into a string literal as they stand: printable ASCII other than the quote,
// the backslash and the "<", ">" and "&" it escapes.
inline constexpr std::array<bool, 256> kKeptInString = [] {
  std::array<bool, 256> kept{};
  for (int c = 0x20; c < 0x80; ++c) kept[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) kept[c] = false;
  return kept;
}();

// Appends JSON text to a string; the non-template pieces live in json.cpp.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(std::int64_t n);
  void Uint(std::uint64_t n);
  void Double(double d);
  void Float(float f);
  void String(std::string_view s);
  void Raw(std::string_view raw);  // valid JSON text, written compacted
  void Value(const boost::json::value& v);
  void Object(const boost::json::object& o);
  void Array(const boost::json::array& a);
  void Base64(const Bytes& bytes);
  void Punct(char c) { out_ += c; }

 private:
  std::string& out_;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <class T>
void Write(Writer& w, const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, RawJson> || std::same_as<T, Bytes> ||
                IsVector<T>::value || IsMap<T>::value)
    return v.empty();
  else if constexpr (std::same_as<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (std::same_as<T, boost::json::value>)
    return v.is_null();
  else
    return false;
}

// Writes the members of record `v` into an object already open in `w` (`first`: none written there
// yet), as Write does, leaving out the member named `skip`.
template <class T>
void WriteMembers(Writer& w, const T& v, bool& first, std::string_view skip = {}) {
  std::apply(
      [&](const auto&... member) {
        (
            [&] {
              const auto& field = v.*(member.field);
              if ((member.flags & OmitEmpty) && IsEmpty(field)) return;
              if (!skip.empty() && member.name == skip) return;
              if (!first) w.Punct(',');
              first = false;
              w.String(member.name);
              w.Punct(':');
              Write(w, field);
            }(),
            ...);
      },
      JsonMembers(std::type_identity<T>{}));
}

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
                std::same_as<T, boost::json::string>) {
    w.String(v);
  } else if constexpr (std::same_as<T, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (Integer<T>) {
    w.Uint(v);
  } else if constexpr (std::same_as<T, float>) {
    w.Float(v);
  } else if constexpr (std::floating_point<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::same_as<T, RawJson>) {
    w.Raw(v.text);
  } else if constexpr (std::same_as<T, Bytes>) {
    w.Base64(v);
  } else if constexpr (std::same_as<T, boost::json::value>) {
    w.Value(v);
  } else if constexpr (std::same_as<T, boost::json::object>) {
    w.Object(v);
  } else if constexpr (std::same_as<T, boost::json::array>) {
    w.Array(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      Write(w, *v);
    else
      w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.Punct('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.Punct(',');
      first = false;
      Write(w, item);
    }
    w.Punct(']');
  } else if constexpr (IsMap<T>::value) {
    w.Punct('{');
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) w.Punct(',');
      first = false;
      w.String(key);
      w.Punct(':');
      Write(w, item);
    }
    w.Punct('}');
  } else if constexpr (JsonRecord<T>) {
    w.Punct('{');
    bool first = true;
    WriteMembers(w, v, first);
    w.Punct('}');
  } else {
    static_assert(sizeof(T) == 0, "type cannot be written as JSON");
  }
}

// Double that prints like the float's shortest form (0.1f gives 0.1, not 0.10000000149011612).
double FloatAsDouble(float f);

template <class T>
boost::json::value ToValue(const T& v) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    return boost::json::string(v);
  } else if constexpr (std::same_as<T, bool> || Integer<T> || std::same_as<T, double> ||
                       std::same_as<T, boost::json::value> || std::same_as<T, boost::json::object> ||
                       std::same_as<T, boost::json::array> || std::same_as<T, boost::json::string>) {
    return boost::json::value(v);
  } else if constexpr (std::same_as<T, float>) {
    return FloatAsDouble(v);
  } else if constexpr (std::floating_point<T>) {
    return static_cast<double>(v);
  } else if constexpr (std::same_as<T, RawJson> || std::same_as<T, Bytes>) {
    std::string text;
    Writer w(text);
    Write(w, v);
    auto parsed = ParseJson(text);
    return parsed ? std::move(*parsed) : boost::json::value();
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToValue(*v) : boost::json::value();
  } else if constexpr (IsVector<T>::value) {
    boost::json::array out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(ToValue(item));
    return out;
  } else if constexpr (IsMap<T>::value) {
    boost::json::object out;
    for (const auto& [key, item] : v) out[key] = ToValue(item);
    return out;
  } else if constexpr (JsonRecord<T>) {
    boost::json::object out;
    std::apply(
        [&](const auto&... member) {
          (
              [&] {
                const auto& field = v.*(member.field);
                if ((member.flags & OmitEmpty) && IsEmpty(field)) return;
                out[member.name] = ToValue(field);
              }(),
              ...);
        },
        JsonMembers(std::type_identity<T>{}));
    return out;
  } else {
    static_assert(sizeof(T) == 0, "type cannot be converted to JSON");
  }
}

// The member path of an error message ("user.tags[2]"), built only when an error is reported.
struct Where {
  const Where* parent = nullptr;
  std::string_view name;
  std::size_t index = 0;
  bool isIndex = false;
  std::string Text() const;
};

// A JsonType error: "member \"<where>\": expected <want>, got <JSON kind of got>".
Error TypeError(const Where& where, std::string_view want, const boost::json::value& got);
Error Base64Error(const Where& where, std::string_view why);
Result<Bytes> DecodeBase64(std::string_view text);

template <class T>
std::string TypeName() {
  if constexpr (std::same_as<T, std::string>)
    return "a string";
  else if constexpr (std::same_as<T, bool>)
    return "a boolean";
  else if constexpr (Integer<T>)
    return "an integer";
  else if constexpr (std::floating_point<T>)
    return "a number";
  else if constexpr (std::same_as<T, Bytes>)
    return "a base64 string";
  else if constexpr (IsVector<T>::value)
    return "a list";
  else if constexpr (IsMap<T>::value)
    return "an object";
  else if constexpr (IsOptional<T>::value)
    return TypeName<typename T::value_type>();
  else if constexpr (JsonRecord<T>)
    return "an object (" + std::string(JsonRecordName(std::type_identity<T>{})) + ")";
  else
    return "a JSON value";
}

template <Integer T>
bool IntegerFrom(const boost::json::value& v, T& out) {
  using Limits = std::numeric_limits<T>;
  if (v.is_int64()) {
    std::int64_t n = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (n < static_cast<std::int64_t>(Limits::min()) || n > static_cast<std::int64_t>(Limits::max()))
        return false;
    } else {
      if (n < 0 || static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(Limits::max())) return false;
    }
    out = static_cast<T>(n);
    return true;
  }
  if (v.is_uint64()) {
    std::uint64_t n = v.get_uint64();
    if (n > static_cast<std::uint64_t>(Limits::max())) return false;
    out = static_cast<T>(n);
    return true;
  }
  if (v.is_double()) {
    double d = v.get_double();
    // An integral double within range (as "1e3" or "2.0" parse) is accepted.
    if (std::trunc(d) != d || d < static_cast<double>(Limits::min()) || d >= std::ldexp(1.0, Limits::digits))
      return false;
    out = static_cast<T>(d);
    return true;
  }
  return false;
}

template <class T>
Status Read(const boost::json::value& v, T& out, const Where& where);

template <JsonRecord T>
Status ReadRecord(const boost::json::object& obj, T& out, const Where& where) {
  constexpr auto members = JsonMembers(std::type_identity<T>{});
  constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(members)>>;
  const auto names =
      std::apply([](const auto&... m) { return std::array<std::string_view, count>{m.name...}; }, members);
  for (const auto& kv : obj) {
    std::string_view key = kv.key();
    std::size_t found = count;
    for (std::size_t i = 0; i < count && found == count; ++i)
      if (names[i] == key) found = i;
    for (std::size_t i = 0; i < count && found == count; ++i)
      if (EqualFold(names[i], key)) found = i;
    if (found == count) continue;
    Status status = Ok();
    std::size_t index = 0;
    std::apply(
        [&](const auto&... member) {
          (
              [&] {
                if (index++ != found) return;
                Where inner{&where, member.name};
                status = Read(kv.value(), out.*(member.field), inner);
              }(),
              ...);
        },
        members);
    if (!status) return status;
  }
  return Ok();
}

template <class T>
Status Read(const boost::json::value& v, T& out, const Where& where) {
  if constexpr (std::same_as<T, boost::json::value>) {
    out = v;
  } else if constexpr (std::same_as<T, RawJson>) {
    std::string text;
    Writer w(text);
    w.Value(v);
    out.text = std::move(text);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      if (!out) out.emplace();
      return Read(v, *out, where);
    }
  } else if (v.is_null()) {
    if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
  } else if constexpr (std::same_as<T, std::string>) {
    if (!v.is_string()) return TypeError(where, TypeName<T>(), v);
    out.assign(v.get_string().data(), v.get_string().size());
  } else if constexpr (std::same_as<T, bool>) {
    if (!v.is_bool()) return TypeError(where, TypeName<T>(), v);
    out = v.get_bool();
  } else if constexpr (Integer<T>) {
    if (!IntegerFrom(v, out)) return TypeError(where, TypeName<T>(), v);
  } else if constexpr (std::floating_point<T>) {
    if (!v.is_number()) return TypeError(where, TypeName<T>(), v);
    out = static_cast<T>(v.to_number<double>());
  } else if constexpr (std::same_as<T, Bytes>) {
    if (!v.is_string()) return TypeError(where, TypeName<T>(), v);
    auto bytes = DecodeBase64(v.get_string());
    if (!bytes) return Base64Error(where, bytes.error().Text());
    out = std::move(*bytes);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return TypeError(where, TypeName<T>(), v);
    const auto& array = v.get_array();
    out.clear();
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      Where inner{&where, {}, i, true};
      auto status = Read(array[i], out.emplace_back(), inner);
      if (!status) return status;
    }
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return TypeError(where, TypeName<T>(), v);
    for (const auto& kv : v.get_object()) {
      Where inner{&where, kv.key()};
      auto status = Read(kv.value(), out[std::string(kv.key())], inner);
      if (!status) return status;
    }
  } else if constexpr (JsonRecord<T>) {
    if (!v.is_object()) return TypeError(where, TypeName<T>(), v);
    return ReadRecord(v.get_object(), out, where);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be read from JSON");
  }
  return Ok();
}

// Gives the record's RawJson members their exact source text from `text` (already read once).
template <JsonRecord T>
Status KeepRawMembers(std::string_view text, T& out) {
  constexpr auto members = JsonMembers(std::type_identity<T>{});
  constexpr bool any = std::apply(
      [](const auto&... m) {
        return (std::same_as<std::remove_cvref_t<decltype(std::declval<T&>().*(m.field))>, RawJson> || ... ||
                false);
      },
      members);
  if constexpr (any) {
    TW_TRY_ASSIGN(const std::vector<RawMember> raw, ParseRawObject(text));
    constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(members)>>;
    const auto names =
        std::apply([](const auto&... m) { return std::array<std::string_view, count>{m.name...}; }, members);
    for (const auto& member : raw) {
      std::size_t found = count;
      for (std::size_t i = 0; i < count && found == count; ++i)
        if (names[i] == member.key) found = i;
      for (std::size_t i = 0; i < count && found == count; ++i)
        if (EqualFold(names[i], member.key)) found = i;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... m) {
            (
                [&] {
                  if (index++ != found) return;
                  if constexpr (std::same_as<std::remove_cvref_t<decltype(out.*(m.field))>, RawJson>)
                    (out.*(m.field)).text.assign(member.value);
                }(),
                ...);
          },
          members);
    }
  }
  return Ok();
}

}  // namespace json_detail

// Compact JSON text of `value` (a boost::json value or any supported member type, a record included).
template <class T>
std::string WriteJson(const T& value) {
  std::string out;
  json_detail::Writer w(out);
  json_detail::Write(w, value);
  return out;
}

// The boost::json form of a record or member value (RawJson parsed, so its exact text is lost).
template <class T>
boost::json::value ToJsonValue(const T& value) {
  return json_detail::ToValue(value);
}

// Reads `json` into `out` by the rules above; on error `out` may be partly filled.
template <class T>
Status ReadJson(const boost::json::value& json, T& out) {
  return json_detail::Read(json, out, json_detail::Where{});
}

// Parses `text` and reads it into `out`; RawJson members of a top-level record keep their exact text.
template <class T>
Status ReadJson(std::string_view text, T& out) {
  TW_TRY_ASSIGN(const boost::json::value parsed, ParseJson(text));
  TW_TRY(ReadJson(parsed, out));
  if constexpr (JsonRecord<T>) {
    if (parsed.is_object()) return json_detail::KeepRawMembers(text, out);
  } else if constexpr (std::same_as<T, RawJson>) {
    auto span = ValidateJson(text);
    if (span) out.text.assign(*span);
  }
  return Ok();
}

// Text given as a literal or a std::string is text, not a JSON string value.
template <class T>
Status ReadJson(const char* text, T& out) {
  return ReadJson(std::string_view(text), out);
}
template <class T>
Status ReadJson(const std::string& text, T& out) {
  return ReadJson(std::string_view(text), out);
}

}  // namespace tarnwick
