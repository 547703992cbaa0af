// SPDX-License-Identifier: Apache-2.0
#pragma once
// A fresh directory per test, removed with everything in it at the end.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace pbtest {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}
  // Below BASE instead of the system's temporary directory.
  explicit TempDir(const std::string& base) {
    std::string pattern = base + "/pb-unit-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace pbtest
