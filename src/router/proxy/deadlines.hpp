// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one deadline of a proxied exchange, as plain decisions: what each wait
// may last without progress, and what the client gets when one runs out.

#include <chrono>
#include <optional>

namespace pb::proxy {

struct ExchangeTimeouts {
  // From the end of the request until the app's answer head is in.
  std::chrono::milliseconds answer{60'000};
  // Connecting to the app, and every read and write of a request or an
  // answer in either direction: no byte moved for this long ends it.
  std::chrono::milliseconds progress{30'000};
};

// What an exchange waits for at a time.
enum class Wait {
  Connect,      // the app to accept the connection
  SendRequest,  // the app to take the request's head or body
  ClientBody,   // the client to send more of its body
  AnswerHead,   // the app to answer
  AnswerBody,   // the app to send more of its answer
  WriteAnswer,  // the client to take more of the answer
};

std::chrono::milliseconds waitLimit(Wait wait, const ExchangeTimeouts& timeouts);

// The status the client is answered with when WAIT ran out, or nullopt when
// the connection is cut instead: once an answer has begun (ANSWERSTARTED) a
// status can no longer be sent, and a client that stopped sending or
// reading would not read one.
std::optional<int> stallStatus(Wait wait, bool answerStarted);

}  // namespace pb::proxy
