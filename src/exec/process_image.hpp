// SPDX-License-Identifier: Apache-2.0
#pragma once
// What /proc shows of a traced process: the new image of one stopped at its
// exec stop (read in full, as nothing of it runs yet), and the memory of a
// caller whose exec failed.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace pb::exec {

std::string procPath(pid_t pid, const char* entry);
std::string readLink(const std::string& path);

// The numeric fields of /proc/<pid>/stat from the state on (field 3), and
// where some of them stand.
std::vector<unsigned long long> statFields(pid_t pid);
inline constexpr size_t kStatPpid = 4 - 3, kStatArgStart = 48 - 3, kStatArgEnd = 49 - 3;

// The process (thread group) a thread belongs to; 0 once it is gone.
pid_t threadGroup(pid_t tid);

struct NewImage {
  pid_t ppid = 0;
  std::string exe;        // the program the kernel ran
  std::string execPath;   // the kernel's copy of the path asked for (AT_EXECFN)
  std::string argArea;    // the first kExecTraceArgBytes of the argument area
  uint64_t argBytes = 0;  // all of it
  uint64_t argc = 0;
  std::string restSha256;  // of what follows argArea; empty when nothing does
};

// The image of a process at its exec stop; without `arguments`, only its
// parent, program and argument length (for an exec that is only counted).
std::optional<NewImage> readNewImage(pid_t pid, bool arguments);

// The SHA-256 of an argument area's rest, fed piece by piece.
class RestDigest {
 public:
  RestDigest();
  ~RestDigest();
  RestDigest(const RestDigest&) = delete;
  RestDigest& operator=(const RestDigest&) = delete;
  void update(std::string_view piece);
  // 64 lower-case hexadecimal digits.
  std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The memory of a stopped process, read through /proc/<tid>/mem.
class TargetMemory {
 public:
  explicit TargetMemory(pid_t tid);
  bool ok() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // A NUL-terminated string, cut at kExecTraceArgBytes.
  std::optional<std::string> string(uint64_t address) const;
  // A NULL-terminated array of string pointers, as the kernel would copy it
  // into an argument area (each string with its NUL), cut at
  // kExecTraceArgBytes; `count` and `bytes` say how much there was as far
  // as it was read.
  std::string stringArea(uint64_t address, size_t pointerSize, uint64_t& count,
                         uint64_t& bytes) const;

 private:
  UniqueFd fd_;
};

}  // namespace pb::exec
