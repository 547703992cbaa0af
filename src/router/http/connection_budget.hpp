// SPDX-License-Identifier: Apache-2.0
#pragma once
// How many client connections the process takes at once, in all and per
// source address, shared by every server of the process: a connection costs
// a descriptor wherever it arrives, and one address must not be able to take
// every place. The panel keeps places of its own: app ports (where a hostile
// app's page, in the operator's browser, can open connections at will) can
// take neither the panel's reserve nor every place of one address, so the
// operator can always reach the panel to stop the app.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace pb::http {

struct ConnectionBounds {
  uint32_t total = 0;
  uint32_t perAddress = 0;
  // Of TOTAL, the places only the panel may take.
  uint32_t panelReserve = 0;
  // Of PERADDRESS, how many app ports' connections one address may hold.
  uint32_t appPerAddress = UINT32_MAX;
};

// Which places a connection may take: the panel's port reaches every place,
// app ports (each app's own, the shared one) only those left to them.
enum class PortKind { Panel, App };

// What a server asks for when it is given no budget of its own.
inline constexpr ConnectionBounds kWantedConnectionBounds{.total = 10'000, .perAddress = 1'000};

// The bounds a process with DESCRIPTORS (its soft limit) can keep, never
// above the WANTED ones. An idle client connection costs one descriptor, a
// proxied exchange a second one for the app's side; files, pipes, listeners
// and terminals need some more. One address gets at most a quarter. A tenth
// of all places, and a quarter of each address's, are the panel's alone.
ConnectionBounds boundsForDescriptors(uint64_t descriptors, ConnectionBounds wanted);

// The process's soft descriptor limit (infinite counts as very large).
uint64_t descriptorLimit();

class ConnectionBudget {
 public:
  explicit ConnectionBudget(ConnectionBounds bounds) : bounds_(bounds) {}

  // Takes a place for a connection from ADDRESS on a port of KIND; false
  // when a bound is reached.
  bool admit(const std::string& address, PortKind kind);
  void release(const std::string& address, PortKind kind);
  ConnectionBounds bounds() const { return bounds_; }

 private:
  struct Held {
    uint32_t all = 0;
    uint32_t onAppPorts = 0;
  };

  const ConnectionBounds bounds_;
  std::mutex mutex_;
  uint32_t open_ = 0;
  std::map<std::string, Held, std::less<>> perAddress_;
};

}  // namespace pb::http
