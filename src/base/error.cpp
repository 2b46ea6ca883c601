/*
 * Errors here are handles on shared constant states: an operation that changes one fills a fresh
 * copy and swaps the pointer, leaving other holders untouched. Derived errors link back to the
 * state they came from, forming the chain that containment tests walk.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarnwick {

Error::Error() : Error(std::string()) {}

Error::Error(std::string text, ErrorKind kind, boost::json::value data)
    : state_(std::make_shared<const State>(State{std::move(text), kind, std::move(data)})) {}

Error Error::System(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  Error err(std::string(what) + ": " + msg, errnum == ENOENT ? ErrorKind::NotExist : ErrorKind::Plain);
  auto state = std::make_shared<State>(*err.state_);
  state->errnum = errnum;
  err.state_ = std::move(state);
  return err;
}

// The prefix is inserted exactly as given, so it must bring its own separator. Kind, data and
// error number come along with the copied state.
Error Error::Wrap(std::string_view prefix) const {
  Error err = *this;
  auto state = std::make_shared<State>(*state_);
  state->text.insert(0, prefix);
  state->cause = state_;
  err.state_ = std::move(state);
  return err;
}

// Compares identity, not text: two errors built separately from the same message do not match.
bool Error::Has(const Error& other) const noexcept {
  for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
    if (s == other.state_.get()) return true;
  }
  return false;
}

Error Fail(std::string message, boost::json::value data) {
  return Error(std::move(message), ErrorKind::Fail, std::move(data));
}

// The result takes the Fail kind and the new data, while the original stays reachable as its
// cause, so `Has` still finds it.
Error NewFromErr(const Error& err, boost::json::value data) {
  Error failure = Fail(err.Text(), std::move(data));
  auto state = std::make_shared<Error::State>(*failure.state_);
  state->cause = err.state_;
  failure.state_ = std::move(state);
  return failure;
}

bool IsFail(const Error& err) noexcept {
  return err.Is(ErrorKind::Fail);
}

bool IsEqual(const Error* a, const Error& b) noexcept {
  return a != nullptr && a->Has(b);
}

void throw_exception_from_error(const Error& err, const boost::source_location&) {
  throw std::logic_error("value of a failed result: " + err.Text());
}

}  // namespace tarnwick
