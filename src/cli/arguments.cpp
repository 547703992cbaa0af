// SPDX-License-Identifier: Apache-2.0
#include "cli/arguments.hpp"

#include <algorithm>

namespace pb::cli {

std::optional<std::string> Arguments::value(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> Arguments::values(const std::string& name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

Outcome<Arguments> Arguments::parse(const std::vector<std::string>& words,
                                    const std::vector<OptionRule>& rules) {
  Arguments parsed;
  auto findRule = [&](const std::string& word) -> const OptionRule* {
    const bool isLong = word.starts_with("--");
    const std::string name = word.substr(isLong ? 2 : 1, word.find('=') - (isLong ? 2 : 1));
    const auto it = std::find_if(rules.begin(), rules.end(), [&](const OptionRule& s) {
      return isLong ? s.name == name : (name.size() == 1 && s.shortName == name[0]);
    });
    return it == rules.end() ? nullptr : &*it;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      parsed.positional_.insert(parsed.positional_.end(), words.begin() + i + 1, words.end());
      break;
    }
    if (word.size() < 2 || word[0] != '-') {
      parsed.positional_.push_back(word);
      continue;
    }
    const OptionRule* rule = findRule(word);
    if (!rule) return usageError("unknown option " + word.substr(0, word.find('=')));
    std::vector<std::string>& slot = parsed.values_[rule->name];
    if (!slot.empty() && !rule->repeatable)
      return usageError("option --" + rule->name + " given twice");
    const auto equals = word.find('=');
    if (!rule->takesValue) {
      if (equals != std::string::npos)
        return usageError("option --" + rule->name + " takes no value");
      slot.push_back("");
    } else if (equals != std::string::npos && word.starts_with("--")) {
      slot.push_back(word.substr(equals + 1));
    } else if (i + 1 < words.size()) {
      slot.push_back(words[++i]);
    } else {
      return usageError("option --" + rule->name + " needs a value");
    }
  }
  return parsed;
}

}  // namespace pb::cli
