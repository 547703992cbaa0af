// SPDX-License-Identifier: Apache-2.0
#include "support/fake_process_runner.hpp"

#include <algorithm>

namespace pb {

// Answers commands from a list of rules instead of starting processes, and keeps a copy of each
// command for later checks. Both ways of adding a rule append to the same list, so a broad rule
// added early hides a narrower one added later. One mutex guards the rules and the record.
void FakeProcessRunner::on(std::vector<std::string> argvPrefix, Outcome outcome) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(argvPrefix), "", std::move(outcome)});
}

void FakeProcessRunner::onInputLine(std::string line, Outcome outcome) {
  std::lock_guard lock(mutex_);
  rules_.push_back({{}, std::move(line), std::move(outcome)});
}

Outcome FakeProcessRunner::run(const Command& command) {
  std::lock_guard lock(mutex_);
  recorded_.push_back(command);
  // The added line feed lets the first input line match as a whole line. A last line matches only
  // when a line feed ends it: "a\nb" holds the line a but not b.
  const std::string input = "\n" + command.input;
  for (const auto& rule : rules_) {
    const auto& prefix = rule.argvPrefix;
    const bool argvMatches = prefix.size() <= command.argv.size() &&
                             std::equal(prefix.begin(), prefix.end(), command.argv.begin());
    const bool inputMatches =
        rule.inputLine.empty() || input.find("\n" + rule.inputLine + "\n") != std::string::npos;
    if (argvMatches && inputMatches) return rule.outcome;
  }
  return {"", {}};
}

std::vector<std::string> FakeProcessRunner::commandLines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& c : recorded_) {
    std::string line = joinArgv(c.argv);
    // Trailing line feeds are cut; for input made only of them, npos + 1 wraps to 0 and nothing
    // follows the separator.
    if (!c.input.empty()) line += "\n" + c.input.substr(0, c.input.find_last_not_of('\n') + 1);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace pb
