// SPDX-License-Identifier: Apache-2.0
#pragma once
// The command-line option parser of pb-exec and pb-sign. Its behaviour is
// what their users' scripts already rely on: one or two dashes, the value
// after "=" or as the next argument, parsing stops at the first non-option
// or after "--", errors print the message and the option list and exit 2,
// and -h/-help prints the option list and exits 0.

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace pb {

// An option whose value is set from text; custom kinds (repeatable lists)
// implement it directly.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Status set(const std::string& text) = 0;
  virtual std::string text() const = 0;
  // The placeholder shown in the option list ("string", "int", "value", or
  // empty for switches).
  virtual std::string typeName() const { return "value"; }
  virtual bool isSwitch() const { return false; }
  virtual bool quotesDefault() const { return false; }
};

// Appends each occurrence; its text form is the values joined by ",".
class ListFlag final : public FlagValue {
 public:
  explicit ListFlag(std::vector<std::string>* target) : target_(target) {}
  Status set(const std::string& text) override;
  std::string text() const override;

 private:
  std::vector<std::string>* target_;
};

class FlagSet {
 public:
  enum class Outcome { Parsed, Help, Error };

  explicit FlagSet(std::string name);

  // Each registration takes the target's current value as the default.
  void addString(const std::string& name, std::string* target, std::string usage);
  void addBool(const std::string& name, bool* target, std::string usage);
  void addInt(const std::string& name, long long* target, std::string usage);
  void addValue(const std::string& name, std::unique_ptr<FlagValue> value, std::string usage);

  // Parses, writing messages and the option list to `out`.
  Outcome parse(const std::vector<std::string>& arguments, std::ostream& out);
  // Parses; exits 0 after help and 2 after an error (messages on stderr).
  void parseOrExit(const std::vector<std::string>& arguments);

  // Arguments left after the options.
  const std::vector<std::string>& args() const { return rest_; }
  // "Usage of NAME:" followed by the option list.
  std::string usage() const;
  // The option list alone, one entry per option in name order.
  std::string defaults() const;

 private:
  struct Entry {
    std::unique_ptr<FlagValue> value;
    std::string usage;
    std::string defaultText;
  };
  Status parseOne(std::vector<std::string>::const_iterator& it,
                  std::vector<std::string>::const_iterator end, bool& stop, bool& help);

  std::string name_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> rest_;
};

}  // namespace pb
