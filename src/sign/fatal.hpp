// SPDX-License-Identifier: Apache-2.0
#pragma once
// Fatal exits of pb-sign: "ERROR: message" on standard error and status 1,
// after removing every temporary path still registered, so no way out of the
// program leaves an unpacked package or a half-written archive behind.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace pb::sign {

[[noreturn]] void die(std::string_view message);

template <class... Args>
[[noreturn]] void dief(fmt::format_string<Args...> format, Args&&... args) {
  die(fmt::format(format, std::forward<Args>(args)...));
}

// Removes the path (recursively) when it goes out of scope or when `die` runs.
class TempPath {
 public:
  explicit TempPath(std::string path);
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath();
  const std::string& path() const { return path_; }
  // Keeps the path (it became the real output).
  void release();

 private:
  std::string path_;
};

// Writes a whole file (a new one 0644) or dies with "write PATH: reason". The
// bytes go to a temporary file renamed into place, so a failure leaves the
// previous content intact.
void mustWrite(const std::string& path, std::string_view bytes);

}  // namespace pb::sign
