// Error values shared by every layer.
//
// Fallible operations return `Result<T>` (a `Status` when there is no value). An `Error` carries its
// text and a kind so that callers can recognise families of errors (a missing file, a client mistake)
// without parsing text. A client failure (`Fail`) also carries JSON data for the reply.
// Errors are cheap to copy and safe to share between threads once built.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarnwick {

enum class ErrorKind {
  Plain,       // any other error: logged, answered as a server error
  Fail,        // a client failure with message and data, answered "fail" (400)
  NotExist,    // a file or folder that does not exist
  JsonSyntax,  // malformed JSON input
  JsonType,    // JSON of the wrong type for the target member
  Protocol,    // a request that breaks the HTTP protocol (not multipart when it must be, ...)
};

class Error {
 public:
  // An empty plain error; exists so that results can be default-built, not for use as a value.
  Error();
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Plain, boost::json::value data = nullptr);

  // An error from a failed system call: "<what>: <strerror text>"; ENOENT gives kind NotExist.
  static Error System(std::string_view what, int errnum);

  const std::string& Text() const noexcept { return state_->text; }
  ErrorKind Kind() const noexcept { return state_->kind; }
  bool Is(ErrorKind kind) const noexcept { return state_->kind == kind; }
  // The data of a `Fail`; null for every other kind.
  const boost::json::value& Data() const noexcept { return state_->data; }
  // The system error number for errors made by `System`, else 0.
  int Errno() const noexcept { return state_->errnum; }

  // A new error whose text is `prefix` + this error's text, of the same kind and data; this error
  // is its cause.
  Error Wrap(std::string_view prefix) const;

  // True when `other` is this error, or the cause of this error or of one of its causes.
  bool Has(const Error& other) const noexcept;

 private:
  friend Error NewFromErr(const Error& err, boost::json::value data);
  struct State {
    std::string text;
    ErrorKind kind;
    boost::json::value data;
    int errnum = 0;
    std::shared_ptr<const State> cause;  // what this error was made from, if anything
  };
  std::shared_ptr<const State> state_;
};

// A client failure: answered "fail" with `message` and `data` (null data is left out of replies).
Error Fail(std::string message, boost::json::value data = nullptr);
// A client failure whose message is the text of `err`; `err` is its cause.
Error NewFromErr(const Error& err, boost::json::value data = nullptr);
// True when the error is a client failure.
bool IsFail(const Error& err) noexcept;
// True when `a` is present and is `b` or was made from it (see `Error::Has`).
bool IsEqual(const Error* a, const Error& b) noexcept;
inline bool IsEqual(const Error& a, const Error& b) noexcept {
  return IsEqual(&a, b);
}

// Reaching for the value of a failed result is a program defect.
[[noreturn]] void throw_exception_from_error(const Error& err, const boost::source_location& loc);

template <class T>
class [[nodiscard]] Result : public boost::system::result<T, Error> {
 public:
  using boost::system::result<T, Error>::result;
  Result(const boost::system::result<T, Error>& r) : boost::system::result<T, Error>(r) {}
  Result(boost::system::result<T, Error>&& r) : boost::system::result<T, Error>(std::move(r)) {}
  // A value of T is the value even when an Error could be made from it too (a std::string). Not a
  // template, so that it does not hide the inherited constructors.
  Result(std::conditional_t<std::is_void_v<T>, struct NoValue, T> value) requires(!std::is_void_v<T>)
      : boost::system::result<T, Error>(boost::system::in_place_value, std::move(value)) {}

  // The value, or `fallback` when this holds an error (as std::expected::value_or).
  template <class U>
  requires(!std::is_void_v<T>) T value_or(U&& fallback)
  const& { return this->has_value() ? **this : static_cast<T>(std::forward<U>(fallback)); }
  template <class U>
  requires(!std::is_void_v<T>) T value_or(U&& fallback) && {
    return this->has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }
};

using Status = Result<void>;

// Early return of the error of a `Result` or `Status`:
//   TW_TRY(file.Sync());                       // returns its error, if any
//   TW_TRY_ASSIGN(auto db, DB::Open(path));    // declares `db` from the value, or returns the error
// The enclosing function returns a `Result` or `Status`.
#define TW_TRY(expr)                                       \
  do {                                                     \
    if (auto&& tw_try_result_ = (expr); !tw_try_result_) { \
      return std::move(tw_try_result_).error();            \
    }                                                      \
  } while (false)

#define TW_TRY_CONCAT_INNER_(a, b) a##b
#define TW_TRY_CONCAT_(a, b) TW_TRY_CONCAT_INNER_(a, b)
#define TW_TRY_ASSIGN(decl, expr) TW_TRY_ASSIGN_IMPL_(TW_TRY_CONCAT_(tw_try_value_, __LINE__), decl, expr)
#define TW_TRY_ASSIGN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                         \
  if (!tmp) return std::move(tmp).error();   \
  decl = std::move(*tmp)

// The success value of a `Status`.
inline Status Ok() {
  return {};
}

}  // namespace tarnwick
