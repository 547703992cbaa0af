// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the client's exit status tells a script: the request was wrong, the
// router said no, or the router could not be reached at all.

#include <expected>
#include <string>

namespace pb::cli {

enum class ExitStatus : int { Ok = 0, Refused = 1, Usage = 2, Unreachable = 3 };

struct Failure {
  ExitStatus status;
  std::string message;
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> usageError(std::string message) {
  return std::unexpected(Failure{ExitStatus::Usage, std::move(message)});
}
inline std::unexpected<Failure> refused(std::string message) {
  return std::unexpected(Failure{ExitStatus::Refused, std::move(message)});
}
inline std::unexpected<Failure> unreachable(std::string message) {
  return std::unexpected(Failure{ExitStatus::Unreachable, std::move(message)});
}

}  // namespace pb::cli
