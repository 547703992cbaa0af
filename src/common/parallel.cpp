// SPDX-License-Identifier: Apache-2.0
#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace pb {

// Hands out indices from one atomic counter, so each goes to exactly one thread and a slow job
// holds up no fixed share of the others. The caller drains too: with count 5 and limit 3, two
// helpers start.
void forEachConcurrently(size_t count, size_t limit, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(limit, count); ++t) helpers.emplace_back(drain);
  drain();
  for (auto& helper : helpers) helper.join();
}

}  // namespace pb
