// SPDX-License-Identifier: Apache-2.0
#pragma once
// One error idiom for every program: failures travel as values, and each layer
// puts a short lower-case context in front ("extract: path traversal: ../x").

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pb {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // "context: message" — the chain reads outermost first, OS text last.
  Error wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_));
  }

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// The system's text for an errno value, starting in lower case.
std::string errnoText(int err);

// "what: strerror(err)", the shape of an operating-system failure.
Error sysError(std::string_view what, int err);

// Prefixes the error of a failed result with a context, passing success through.
template <class T>
Result<T> wrapError(Result<T> result, std::string_view context) {
  if (!result) return std::unexpected(result.error().wrap(context));
  return result;
}

// Drops the result of a call whose failure the caller deliberately leaves
// alone (each call site says why). A (void) cast does not drop a result that
// the C library marks as one to check.
template <class T>
constexpr void bestEffort(T&&) {}

}  // namespace pb
