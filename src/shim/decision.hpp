// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the shim does with one intercepted call: run the real program, pretend
// it succeeded, or refuse it.

#include <span>
#include <string>
#include <string_view>

#include "shim/shim_config.hpp"

namespace pb::shim {

enum class Action { Execute = 0, Fake = 1, Block = 2 };

struct Decision {
  Action action = Action::Execute;
  std::string reason;

  bool operator==(const Decision&) const = default;
};

// Names are compared byte for byte; the first rule that applies wins.
Decision decideAction(const ShimConfig& config, std::string_view name,
                      std::span<const std::string> args);

}  // namespace pb::shim
