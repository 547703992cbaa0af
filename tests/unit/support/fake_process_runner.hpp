// SPDX-License-Identifier: Apache-2.0
#pragma once
// A ProcessRunner for unit tests that check exact command lines.

#include <mutex>
#include <string>
#include <vector>

#include "common/process_runner.hpp"

namespace pb {

// Records every command and answers from a script of (argv prefix, outcome)
// rules; the first matching rule wins, unmatched commands succeed silently.
class FakeProcessRunner final : public ProcessRunner {
 public:
  void on(std::vector<std::string> argvPrefix, Outcome outcome);
  // Matches a command whose standard input holds `line` as one of its lines.
  void onInputLine(std::string line, Outcome outcome);
  Outcome run(const Command& command) override;
  // The command lines, each followed by its standard input, if any, after a line feed.
  std::vector<std::string> commandLines() const;

 private:
  struct Rule {
    std::vector<std::string> argvPrefix;
    std::string inputLine;
    Outcome outcome;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<Command> recorded_;
};

}  // namespace pb
