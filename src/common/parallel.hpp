// SPDX-License-Identifier: Apache-2.0
#pragma once
// Runs independent jobs side by side on a bounded number of threads.

#include <cstddef>
#include <functional>

namespace pb {

// Calls work(i) for every i below `count` on at most `limit` threads (the
// caller's own included) and returns when every call has returned. `work`
// must not throw.
void forEachConcurrently(size_t count, size_t limit, const std::function<void(size_t)>& work);

}  // namespace pb
