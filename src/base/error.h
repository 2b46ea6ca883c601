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

  // A new error whose text is `prefix` + this error's text, of the same kind and data.
  Error Wrap(std::string_view prefix) const;

 private:
  struct State {
    std::string text;
    ErrorKind kind;
    boost::json::value data;
    int errnum = 0;
  };
  std::shared_ptr<const State> state_;
};

// A client failure: answered "fail" with `message` and `data` (null data is left out of replies).
Error Fail(std::string message, boost::json::value data = nullptr);
// A client failure whose message is the text of `err`.
Error NewFromErr(const Error& err, boost::json::value data = nullptr);
// True when the error is a client failure.
bool IsFail(const Error& err) noexcept;
// True when both are absent, or when `a` is present and the texts of `a` and `b` are identical.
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

// The success value of a `Status`.
inline Status Ok() {
  return {};
}

}  // namespace tarnwick
