// SPDX-License-Identifier: Apache-2.0
#include "router/http/connection_budget.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace pb::http {

namespace {
// Descriptors kept for everything that is not a client connection.
constexpr uint64_t kReservedDescriptors = 256;
}  // namespace

ConnectionBounds boundsForDescriptors(uint64_t descriptors, ConnectionBounds wanted) {
  // Up to 512 descriptors the fixed reserve would eat half or more, so half is kept back instead;
  // both branches give 256 at 512. With 1024 descriptors the room is 768 and the total at most
  // 512.
  const uint64_t room =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  // Two thirds of the room for client connections, the rest for the app's
  // side of those that are proxied.
  const uint64_t total = std::max<uint64_t>(1, room * 2 / 3);
  ConnectionBounds bounds;
  bounds.total = static_cast<uint32_t>(std::min<uint64_t>(wanted.total, total));
  // The floor of 1 matters when the total is below 4, where the quarter rounds down to zero.
  bounds.perAddress = std::min(wanted.perAddress, std::max<uint32_t>(1, bounds.total / 4));
  // Rounds down, so fewer than 10 places leave no reserve. A total of 512 gives 51 here and, with
  // 128 per address, 96 for app ports.
  bounds.panelReserve = bounds.total / 10;
  bounds.appPerAddress = bounds.perAddress - bounds.perAddress / 4;
  return bounds;
}

uint64_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? UINT32_MAX : limit.rlim_cur;
}

bool ConnectionBudget::admit(const std::string& address, PortKind kind) {
  const bool app = kind == PortKind::App;
  std::lock_guard lock(mutex_);
  // The inner minimum keeps the unsigned subtraction from wrapping if the reserve exceeds the
  // total.
  const uint32_t total =
      app ? bounds_.total - std::min(bounds_.panelReserve, bounds_.total) : bounds_.total;
  if (open_ >= total) return false;
  const auto found = perAddress_.find(address);
  const Held held = found == perAddress_.end() ? Held{} : found->second;
  if (held.all >= bounds_.perAddress) return false;
  if (app && held.onAppPorts >= bounds_.appPerAddress) return false;
  // The entry is created only after every check has passed, so refused addresses leave nothing in
  // the map.
  Held& counted = found == perAddress_.end() ? perAddress_[address] : found->second;
  ++counted.all;
  if (app) ++counted.onAppPorts;
  ++open_;
  return true;
}

void ConnectionBudget::release(const std::string& address, PortKind kind) {
  std::lock_guard lock(mutex_);
  const auto it = perAddress_.find(address);
  if (it == perAddress_.end()) return;
  // Counted down only for a known address. KIND must be the one given to admit, or onAppPorts
  // drifts from the real count.
  --open_;
  if (kind == PortKind::App) --it->second.onAppPorts;
  if (--it->second.all == 0) perAddress_.erase(it);
}

}  // namespace pb::http
