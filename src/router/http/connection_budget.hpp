#pragma once
// How many client connections the process takes at once, in all and per
// source address, shared by every server of the process: a connection costs
// a descriptor wherever it arrives, and one address must not be able to take
// every place.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace pb::http {

struct ConnectionBounds {
  uint32_t total = 0;
  uint32_t perAddress = 0;
};

// What a server asks for when it is given no budget of its own.
inline constexpr ConnectionBounds kWantedConnectionBounds{.total = 10'000, .perAddress = 1'000};

// The bounds a process with DESCRIPTORS (its soft limit) can keep, never
// above the WANTED ones. An idle client connection costs one descriptor, a
// proxied exchange a second one for the app's side; files, pipes, listeners
// and terminals need some more. One address gets at most a quarter.
ConnectionBounds boundsForDescriptors(uint64_t descriptors, ConnectionBounds wanted);

// The process's soft descriptor limit (infinite counts as very large).
uint64_t descriptorLimit();

class ConnectionBudget {
 public:
  explicit ConnectionBudget(ConnectionBounds bounds) : bounds_(bounds) {}

  // Takes a place for a connection from ADDRESS; false when a bound is reached.
  bool admit(const std::string& address);
  void release(const std::string& address);
  ConnectionBounds bounds() const { return bounds_; }

 private:
  const ConnectionBounds bounds_;
  std::mutex mutex_;
  uint32_t open_ = 0;
  std::map<std::string, uint32_t, std::less<>> perAddress_;
};

}  // namespace pb::http
