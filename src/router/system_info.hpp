// SPDX-License-Identifier: Apache-2.0
#pragma once
// What /api/system reports about the router and its network. Only the rootfs
// version can change while the router runs (an update writes it), so the
// report is made again at most once a second, not for every request.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "router/context.hpp"

namespace pb {

class SystemReport {
 public:
  explicit SystemReport(const RouterContext& context) : context_(context) {}

  // The report as compact JSON, at most a second old. Fields that cannot be
  // read (version marker, program file) are empty strings.
  std::shared_ptr<const std::string> text();

 private:
  const RouterContext& context_;
  std::mutex mutex_;
  std::shared_ptr<const std::string> text_;
  std::chrono::steady_clock::time_point madeAt_;
};

}  // namespace pb
