// SPDX-License-Identifier: Apache-2.0
#include "sign/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/file_bytes.hpp"

namespace pb::sign {

namespace {
std::mutex gMutex;
// Callers hold gMutex; the function itself does not lock.
std::set<std::string>& registered() {
  static std::set<std::string> paths;
  return paths;
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);  // does not follow links
}
}  // namespace

[[noreturn]] void die(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "ERROR: %.*s\n", static_cast<int>(message.size()), message.data());
  std::set<std::string> paths;
  {
    std::lock_guard lock(gMutex);
    // Swapping under the lock lets the slow deletion run without it.
    paths.swap(registered());
  }
  for (const auto& path : paths) removeTree(path);
  std::exit(1);
}

TempPath::TempPath(std::string path) : path_(std::move(path)) {
  std::lock_guard lock(gMutex);
  registered().insert(path_);
}

TempPath::~TempPath() {
  if (path_.empty()) return;
  {
    std::lock_guard lock(gMutex);
    registered().erase(path_);
  }
  removeTree(path_);
}

void TempPath::release() {
  std::lock_guard lock(gMutex);
  registered().erase(path_);
  // An empty path_ makes the destructor do nothing, so path() must be read before release.
  path_.clear();
}

void mustWrite(const std::string& path, std::string_view bytes) {
  if (auto s = replaceFileAtomically(path, bytes, 0644); !s) {
    dief("write {}: {}", path, s.error().message());
  }
}

}  // namespace pb::sign
