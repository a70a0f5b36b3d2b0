// Error values and Result<T>.
//
// An Error is a text plus an identity. Two Errors compare equal only when one
// is a copy of the other: a fresh Error made with the same text is a different
// error. Named errors are made once (usually as function-local statics or
// inline globals) and compared with ==, never by text.
//
// Thread safety: Error is an immutable value; copies may be used from any
// thread.
#ifndef BASE_ERROR_H_
#define BASE_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace base {

class Error {
 public:
  // A fresh error with its own identity.
  explicit Error(std::string text)
      : state_(std::make_shared<const std::string>(std::move(text))) {}

  const std::string& text() const { return *state_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.state_ == b.state_;
  }
  friend bool operator!=(const Error& a, const Error& b) { return !(a == b); }

 private:
  std::shared_ptr<const std::string> state_;
};

// The error of an operation that returns nothing else, or that returns an
// error beside its result (absent means success).
using MaybeError = std::optional<Error>;

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Unexpected(Error e) {
  return tl::unexpected<Error>(std::move(e));
}
inline tl::unexpected<Error> Unexpected(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}

}  // namespace base

// Returns the error of a Result<T> (or Result<void>) expression early.
#define RETURN_IF_ERROR(expr)                              \
  do {                                                     \
    auto _r = (expr);                                      \
    if (!_r) return ::base::Unexpected(std::move(_r).error()); \
  } while (0)

#endif  // BASE_ERROR_H_
