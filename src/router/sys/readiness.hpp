// SPDX-License-Identifier: Apache-2.0
#pragma once
// Readiness for a service manager. One that starts the router with
// NOTIFY_SOCKET in its environment (a unit of Type=notify) counts the service
// as started only when "READY=1" arrives on that datagram socket; started any
// other way, there is no one to tell.

#include <string>

#include "common/error.hpp"

namespace pb {

class ReadinessNotifier {
 public:
  // Takes NOTIFY_SOCKET out of the process environment, which apps and
  // terminal servers inherit: none of them may speak for the router. Call it
  // before any other thread reads the environment.
  static ReadinessNotifier fromEnvironment();

  // An absolute path, or "@name" for an abstract socket; empty: nobody waits.
  explicit ReadinessNotifier(std::string socketAddress)
      : socketAddress_(std::move(socketAddress)) {}

  // Sends "READY=1" once the service answers requests.
  Status ready() const;

 private:
  std::string socketAddress_;
};

}  // namespace pb
