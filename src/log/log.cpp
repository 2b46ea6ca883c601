#include "log/log.h"

#include "base/panic.h"
#include "base/time.h"
#include "data/datastore.h"
#include "setting/setting.h"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

namespace tarnwick::log {

namespace json = boost::json;

namespace {

// The line names the log file, whether or not the error's own text does.
void reportUnstored(std::string_view entry, const tarnwick::Error& err) {
  std::string why = err.Text();
  if (why.find(data::kLogDS) == std::string::npos) why = fmt::format("{}: {}", data::kLogDS, why);
  SyslogError(tarnwick::Error(
      fmt::format("Error can't log entry to tarnwick instance. Entry: {} error: {}", entry, why)));
}

// Runs `fn` on the log datastore. A fault the page store raises on a damaged file comes back as an
// error value naming the file: writing to the log must never fail its caller.
template <class F>
auto onLogFile(F&& fn) -> decltype(fn(std::declval<data::CoreDS&>())) {
  static const std::string context = fmt::format("{} is damaged: ", data::kLogDS);
  return PanicToError(context, [&]() -> decltype(fn(std::declval<data::CoreDS&>())) {
    TW_TRY_ASSIGN(data::CoreDS ds, data::OpenCoreDS(data::kLogDS));
    return fn(ds);
  });
}

// Reads a stored entry. The stored form is a flat object of the three text members, which one pass of
// the JSON library's event parser reads without building a document (a query decodes every entry it
// walks). Anything else goes through the record reader, with all its rules and errors.
class StoredEntry {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Starts on a new entry, read into `out`.
  void Begin(Log& out) {
    out_ = &out;
    key_.clear();  // a parse that stopped inside a key leaves part of it
    target_ = nullptr;
    depth_ = 0;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) { return depth_++ == 0 || other(ec); }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    key_.append(s.data(), s.size());
    target_ = key_ == "when"   ? &out_->When
              : key_ == "type" ? &out_->Type
              : key_ == "log"  ? &out_->Log
                               : nullptr;
    key_.clear();
    if (target_ == nullptr) return other(ec);
    target_->clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (target_ == nullptr) return other(ec);
    target_->append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    target_ = nullptr;
    return true;
  }
  bool on_array_begin(json::error_code& ec) { return other(ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return other(ec); }
  bool on_number_part(json::string_view, json::error_code& ec) { return other(ec); }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return other(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return other(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return other(ec); }
  bool on_bool(bool, json::error_code& ec) { return other(ec); }
  bool on_null(json::error_code& ec) { return other(ec); }
  bool on_comment_part(json::string_view, json::error_code& ec) { return other(ec); }
  bool on_comment(json::string_view, json::error_code& ec) { return other(ec); }

 private:
  // Not the stored form: stop, and leave the text to the record reader.
  static bool other(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  Log* out_ = nullptr;
  std::string key_;
  std::string* target_ = nullptr;
  int depth_ = 0;
};

// Reads the form this library writes, {"when":"…","type":"…","log":"…"} with no white space and only
// the short escapes, straight into `out`; false (with `out` in any state) for anything else, which the
// event parser then reads. What it reads, it reads as that parser does.
class WrittenForm {
 public:
  static bool Read(std::string_view text, Log& out) {
    WrittenForm f(text);
    return f.literal(R"({"when":")") && f.string(out.When) && f.literal(R"(,"type":")") &&
           f.string(out.Type) && f.literal(R"(,"log":")") && f.string(out.Log) && f.literal("}") &&
           f.p_ == f.end_;
  }

 private:
  explicit WrittenForm(std::string_view text) : p_(text.data()), end_(p_ + text.size()) {}

  bool literal(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::string_view(p_, s.size()) != s) return false;
    p_ += s.size();
    return true;
  }

  // The rest of a string literal whose opening quote is read, unescaped into `out`, and its closing
  // quote. Raw control bytes and \u escapes are left to the event parser.
  bool string(std::string& out) {
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\' || end_ - p_ < 2) return false;
      char c;
      switch (p_[1]) {
        case '"':
          c = '"';
          break;
        case '\\':
          c = '\\';
          break;
        case '/':
          c = '/';
          break;
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        default:
          return false;
      }
      out += c;
      p_ += 2;
    }
  }

  const char* p_;
  const char* const end_;
};

// One per query, so that the parser's buffers are reused from entry to entry.
class EntryDecoder {
 public:
  EntryDecoder() : parser_(options()) {}

  Status Decode(std::string_view text, Log& out) {
    if (WrittenForm::Read(text, out)) return Ok();
    out = Log{};  // as it came, whatever the quick read left in it
    parser_.reset();
    parser_.handler().Begin(out);
    json::error_code ec;
    std::size_t used = parser_.write_some(false, text.data(), text.size(), ec);
    if (!ec && used == text.size()) return Ok();
    out = Log{};
    return ReadJson(text, out);
  }

 private:
  static json::parse_options options() {
    json::parse_options o;
    o.allow_invalid_utf8 = true;  // as the record reader
    return o;
  }
  json::basic_parser<StoredEntry> parser_;
};

// Closes a byte-level walk on every way out.
struct WalkCloser {
  data::store::Iterator& walk;
  ~WalkCloser() { (void)walk.Close(); }
};

}  // namespace

void NewEntry(std::string_view type, std::string_view entry) {
  Log record{FormatRFC3339(std::chrono::system_clock::now()), std::string(type), std::string(entry)};
  Status stored =
      onLogFile([&](data::CoreDS& ds) { return ds.Put(record.When + "_" + record.Type, record); });
  if (!stored) reportUnstored(entry, stored.error());
}

void Error(const tarnwick::Error& err) {
  if (!setting::Bool("LogErrors")) return;
  if (setting::Bool("LogErrorsToSyslog")) SyslogError(err);
  NewEntry(kTypeError, err.Text());
}

void Fail(const tarnwick::Error& failure, std::string_view user_name) {
  if (!setting::Bool("LogFailures")) return;
  // Writing a JSON value cannot fail (invalid UTF-8 is replaced, not refused), so the failure is
  // always logged as itself.
  std::string text;
  if (!user_name.empty()) text = fmt::format("Who: {}, ", user_name);
  text += fmt::format("Message: {}  Data: {}", failure.Text(), WriteJson(failure.Data()));
  NewEntry(kTypeFailure, text);
}

Result<std::vector<Log>> Get(const Iter& iter) {
  return onLogFile([&](data::CoreDS& ds) -> Result<std::vector<Log>> {
    if (!iter.Order.empty() && iter.Order != "asc" && iter.Order != "dsc")
      return tarnwick::Fail("Invalid Order specified", ToJsonValue(iter));

    std::string from = iter.From.text;
    std::string to = iter.To.text;
    if (iter.From.empty() && iter.To.empty()) {
      // The whole log (the usual query: the newest entries): log keys are JSON texts (quoted times),
      // so one NUL byte lies below and one 0xFF byte above all of them, and the walk needs no lookup
      // of the first and last keys. With one bound given, the other is the stored key it stands for.
      from.assign(1, '\0');
      to.assign(1, '\xff');
    } else {
      if (iter.From.empty()) {
        TW_TRY_ASSIGN(from, ds.Min());
      }
      if (iter.To.empty()) {
        TW_TRY_ASSIGN(to, ds.Max());
      }
    }
    if (iter.Order == "dsc" && !(from > to)) std::swap(from, to);
    if (iter.Order == "asc" && to < from) std::swap(from, to);

    TW_TRY_ASSIGN(std::unique_ptr<data::store::Iterator> opened, ds.Iter(from, to));
    data::store::Iterator& walk = *opened;
    WalkCloser closer{walk};

    std::vector<Log> out;
    if (iter.Limit > 0) out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(iter.Limit, 1024)));
    EntryDecoder decoder;
    std::int64_t matched = 0;
    while (!(iter.Limit > 0 && static_cast<std::int64_t>(out.size()) >= iter.Limit) && walk.Next()) {
      const std::string_view value = walk.ValueView();
      if (value.empty()) return tarnwick::Error("Nil value returned from datastore iterator");
      Log entry;
      TW_TRY(decoder.Decode(value, entry));
      if (!iter.Type.empty() && entry.Type != iter.Type) continue;
      ++matched;
      if (iter.Skip > 0 && matched <= iter.Skip) continue;
      out.push_back(std::move(entry));
    }
    if (const tarnwick::Error* err = walk.Err()) return *err;
    return out;
  });
}

std::function<void(std::string_view)> TWLogger() {
  // The HTTP layer calls this on its network threads, where nothing may escape.
  return [](std::string_view message) noexcept {
    try {
      if (!setting::Bool("LogServerErrors")) return;
      std::string text(message);
      if (text.empty() || text.back() != '\n') text += '\n';
      NewEntry(kTypeServerError, text);
    } catch (const std::exception& e) {
      reportUnstored(message, tarnwick::Error(e.what()));
    } catch (...) {
      reportUnstored(message, tarnwick::Error("an unknown fault"));
    }
  };
}

void SyslogError(const tarnwick::Error& err) {
  std::string line = err.Text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  syslog(LOG_ERR, "%s", err.Text().c_str());
}

}  // namespace tarnwick::log
