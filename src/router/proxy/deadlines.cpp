// SPDX-License-Identifier: Apache-2.0
#include "router/proxy/deadlines.hpp"

namespace pb::proxy {

// Picks the time limit for each wait of a proxied exchange, and decides whether a wait that ran
// out ends in a 504 or a cut.
std::chrono::milliseconds waitLimit(Wait wait, const ExchangeTimeouts& timeouts) {
  return wait == Wait::AnswerHead ? timeouts.answer : timeouts.progress;
}

std::optional<int> stallStatus(Wait wait, bool answerStarted) {
  if (answerStarted) return std::nullopt;
  switch (wait) {
    case Wait::Connect:
    case Wait::SendRequest:
    case Wait::AnswerHead:
      return 504;
    case Wait::ClientBody:
    case Wait::AnswerBody:
    case Wait::WriteAnswer:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators.
  return std::nullopt;
}

}  // namespace pb::proxy
