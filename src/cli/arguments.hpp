// SPDX-License-Identifier: Apache-2.0
#pragma once
// The client's command lines: options may come before or after the
// positional words, as "--name value", "--name=value", "-x value" or "-x",
// and "--" ends them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/exit_status.hpp"

namespace pb::cli {

struct OptionRule {
  std::string name;    // long name without dashes
  char shortName = 0;  // 0: none
  bool takesValue = false;
  bool repeatable = false;
};

class Arguments {
 public:
  bool has(const std::string& name) const { return values_.contains(name); }
  std::optional<std::string> value(const std::string& name) const;
  std::vector<std::string> values(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }

  static Outcome<Arguments> parse(const std::vector<std::string>& words,
                                  const std::vector<OptionRule>& rules);

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positional_;
};

}  // namespace pb::cli
