// SPDX-License-Identifier: Apache-2.0
#include "exec/process_image.hpp"

#include <fcntl.h>
#include <linux/auxvec.h>
// The plain digest functions, not EVP: EVP's provider loading would link
// dlopen and OpenSSL's network code into the static launcher.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/exec_trace_record.hpp"
#include "common/text.hpp"

namespace pb::exec {

namespace {

// Makes a single read, so anything past 4096 bytes is silently cut off. An empty file gives an
// empty string; nullopt means that the open or the read failed.
std::optional<std::string> readSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

// The vector is a run of 16-byte entries, a type and then its value, closed by AT_NULL. Zero
// stands for "not found" as well as for an unreadable file, and the caller treats it as no
// address.
uint64_t auxValue(pid_t pid, unsigned long type) {
  const auto auxv = readSmallFile(procPath(pid, "auxv"));
  if (!auxv) return 0;
  for (size_t at = 0; at + 16 <= auxv->size(); at += 16) {
    uint64_t pair[2];
    std::memcpy(pair, auxv->data() + at, sizeof pair);
    if (pair[0] == type) return pair[1];
    if (pair[0] == AT_NULL) break;
  }
  return 0;
}

// The argument area from `start` to `end` of the memory behind `fd`: its
// first bytes, its count of arguments and the digest of the rest.
void readArguments(int fd, uint64_t start, uint64_t end, NewImage& image) {
  // The subtraction is unsigned, so `end` must not lie below `start`; readNewImage checks this
  // first.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(end - start, kExecTraceArgBytes));
  image.argArea.resize(keep);
  const ssize_t n = ::pread(fd, image.argArea.data(), keep, static_cast<off_t>(start));
  image.argArea.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // Each argument in the area ends with a NUL, so counting NULs counts arguments, even when one is
  // split between two reads.
  const auto nuls = [](std::string_view bytes) {
    return static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\0'));
  };
  image.argc = nuls(image.argArea);
  // When the kept bytes already cover the whole area there is no rest, and restSha256 stays unset.
  // After a short read the loop below goes on from the first byte not yet held.
  if (start + image.argArea.size() >= end) return;
  RestDigest digest;
  std::string chunk(64 * 1024, '\0');
  for (uint64_t at = start + image.argArea.size(); at < end;) {
    const ssize_t got = ::pread(fd, chunk.data(), std::min<uint64_t>(chunk.size(), end - at),
                                static_cast<off_t>(at));
    // Giving up here leaves restSha256 unset, so a digest that is present covers the complete
    // rest. argc then counts only the part that was read.
    if (got <= 0) return;
    const std::string_view piece(chunk.data(), static_cast<size_t>(got));
    digest.update(piece);
    image.argc += nuls(piece);
    at += static_cast<uint64_t>(got);
  }
  image.restSha256 = digest.finish();
}

}  // namespace

struct RestDigest::Context {
  SHA256_CTX sha;
};

RestDigest::RestDigest() : context_(std::make_unique<Context>()) { SHA256_Init(&context_->sha); }
// Defined here, where Context is a complete type, because unique_ptr needs that to delete it.
RestDigest::~RestDigest() = default;

void RestDigest::update(std::string_view piece) {
  SHA256_Update(&context_->sha, piece.data(), piece.size());
}

// Ends the digest: SHA256_Final uses up the context, so call this once and add nothing afterwards.
std::string RestDigest::finish() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context_->sha);
  return text::hexLower({reinterpret_cast<const char*>(digest), sizeof digest});
}

// The command name may itself hold spaces and parentheses, so splitting starts after the last ")".
// From "12 (a) b) S 7 12" the rest is "S 7 12", giving {0, 7, 12}: the state letter parses as 0
// but keeps its place, so the indexes hold. An unreadable file gives an empty vector.
std::vector<unsigned long long> statFields(pid_t pid) {
  std::vector<unsigned long long> fields;
  const auto stat = readSmallFile(procPath(pid, "stat"));
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos || close + 2 > stat->size()) return fields;
  std::string_view rest(*stat);
  rest.remove_prefix(close + 2);
  for (size_t at = 0; at < rest.size();) {
    fields.push_back(std::strtoull(rest.data() + at, nullptr, 10));
    const size_t space = rest.find(' ', at);
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return fields;
}

// The 6 skips "\nTgid:", and atol passes over the blank before the number. Returns 0 when the
// status cannot be read.
pid_t threadGroup(pid_t tid) {
  const auto status = readSmallFile(procPath(tid, "status"));
  const auto at = status ? status->find("\nTgid:") : std::string::npos;
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(status->c_str() + at + 6));
}

std::string procPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string readLink(const std::string& path) {
  char buffer[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

std::optional<NewImage> readNewImage(pid_t pid, bool arguments) {
  const auto fields = statFields(pid);
  // Too few fields means the process could not be read. The second test keeps the unsigned
  // subtraction for argBytes from wrapping around.
  if (fields.size() <= kStatArgEnd || fields[kStatArgEnd] < fields[kStatArgStart])
    return std::nullopt;
  NewImage image;
  image.ppid = static_cast<pid_t>(fields[kStatPpid]);
  image.exe = readLink(procPath(pid, "exe"));
  image.argBytes = fields[kStatArgEnd] - fields[kStatArgStart];
  // Without `arguments` the process's memory is never opened, so execPath, argArea and argc are
  // not filled in.
  if (!arguments) return image;
  const TargetMemory memory(pid);
  if (!memory.ok()) return std::nullopt;
  if (const uint64_t execFn = auxValue(pid, AT_EXECFN)) {
    image.execPath = memory.string(execFn).value_or("");
  }
  readArguments(memory.fd(), fields[kStatArgStart], fields[kStatArgEnd], image);
  return image;
}

TargetMemory::TargetMemory(pid_t tid)
    : fd_(::open(procPath(tid, "mem").c_str(), O_RDONLY | O_CLOEXEC)) {}

// Reads up to the first NUL, in pieces of 256 bytes. If memory stops being readable midway, what
// was gathered is returned; nullopt means not even the first read gave anything. A string with no
// NUL within the limit is cut to kExecTraceArgBytes.
std::optional<std::string> TargetMemory::string(uint64_t address) const {
  std::string out;
  char chunk[256];
  while (out.size() < kExecTraceArgBytes) {
    const ssize_t n =
        ::pread(fd_.get(), chunk, sizeof chunk, static_cast<off_t>(address + out.size()));
    if (n <= 0) return out.empty() ? std::nullopt : std::optional(out);
    const void* nul = std::memchr(chunk, '\0', static_cast<size_t>(n));
    if (nul) return out + std::string(chunk, static_cast<const char*>(nul) - chunk);
    out.append(chunk, static_cast<size_t>(n));
  }
  out.resize(kExecTraceArgBytes);
  return out;
}

// Walks an array of pointers up to a null or unreadable one. For "ls" and "-l" the area is
// "ls\0-l\0", count 2 and bytes 6. The size is tested before each argument, so the last one may
// carry the area past the limit; arguments after it are in neither count nor bytes.
std::string TargetMemory::stringArea(uint64_t address, size_t pointerSize, uint64_t& count,
                                     uint64_t& bytes) const {
  std::string area;
  count = bytes = 0;
  for (size_t i = 0; address != 0 && area.size() <= kExecTraceArgBytes; ++i) {
    // Must start at zero: a pointerSize below 8 fills only some of its bytes.
    uint64_t pointer = 0;
    if (::pread(fd_.get(), &pointer, pointerSize, static_cast<off_t>(address + i * pointerSize)) !=
            static_cast<ssize_t>(pointerSize) ||
        pointer == 0) {
      break;
    }
    // An argument that cannot be read is recorded as an empty one, so those after it keep their
    // positions.
    const std::string arg = string(pointer).value_or("");
    area += arg;
    area += '\0';
    ++count;
    bytes += arg.size() + 1;
  }
  return area;
}

}  // namespace pb::exec
