// SPDX-License-Identifier: Apache-2.0
#pragma once
// logWriter: the sink for a child process's output (apps as "app:<id>",
// terminal servers as "ttyd:<id>"). Every chunk becomes one process-log entry
// "[tag] text" with the text trimmed at both ends.

#include <string>
#include <string_view>

namespace pb::http {

class LogWriter {
 public:
  explicit LogWriter(std::string tag) : tag_(std::move(tag)) {}
  // Always takes the whole chunk; an empty chunk still logs an entry.
  size_t write(std::string_view chunk) const;
  const std::string& tag() const { return tag_; }

 private:
  std::string tag_;
};

}  // namespace pb::http
