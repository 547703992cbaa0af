// SPDX-License-Identifier: Apache-2.0
#include "router/sys/child_watchers.hpp"

#include <chrono>

namespace pb {

Status ChildWatchers::watch(pid_t pid, std::function<void()> onEnded) {
  auto notice = sys_.endNotice(pid);
  if (!notice) return failf("watch pid {}: {}", pid, notice.error().message());
  if (!*notice) {
    watches_.after(std::chrono::milliseconds(0), std::move(onEnded));
  } else {
    watches_.processEnd(std::move(*notice), std::move(onEnded));
  }
  return {};
}

}  // namespace pb
