#include "router/http/connection_budget.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace pb::http {

namespace {
// Descriptors kept for everything that is not a client connection.
constexpr uint64_t kReservedDescriptors = 256;
}  // namespace

ConnectionBounds boundsForDescriptors(uint64_t descriptors, ConnectionBounds wanted) {
  const uint64_t room =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  // Two thirds of the room for client connections, the rest for the app's
  // side of those that are proxied.
  const uint64_t total = std::max<uint64_t>(1, room * 2 / 3);
  ConnectionBounds bounds;
  bounds.total = static_cast<uint32_t>(std::min<uint64_t>(wanted.total, total));
  bounds.perAddress = std::min(wanted.perAddress, std::max<uint32_t>(1, bounds.total / 4));
  return bounds;
}

uint64_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? UINT32_MAX : limit.rlim_cur;
}

bool ConnectionBudget::admit(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (open_ >= bounds_.total) return false;
  auto it = perAddress_.try_emplace(address, 0).first;
  if (it->second >= bounds_.perAddress) return false;
  ++it->second;
  ++open_;
  return true;
}

void ConnectionBudget::release(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto it = perAddress_.find(address);
  if (it == perAddress_.end()) return;
  --open_;
  if (--it->second == 0) perAddress_.erase(it);
}

}  // namespace pb::http
