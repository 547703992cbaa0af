// SPDX-License-Identifier: Apache-2.0
// Reading .vpk packages: bounded extraction that refuses escaping names.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/archive_error.hpp"
#include "common/unique_fd.hpp"
#include "common/vpk.hpp"

namespace pb {

// Unpacks a gzip-compressed tar below one directory, within byte and entry limits. Both public
// readers call extract, which takes the entries one after another: cleanPath resolves the name
// lexically, a target outside the destination ends the run, links are skipped, mkdirAll makes
// missing parents and writeEntryData copies the contents. One byte budget runs through all files
// of a call. The first error ends the extraction and is returned.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it, unless that is itself a kept ".."; at the root it is
      // dropped. So "a/../../b" gives "../b" and "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Recurses up to the nearest existing ancestor, then creates the missing directories downwards as
// the calls return.
Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty() || path == "/" || path == ".") return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir " + path, ENOTDIR));
  }
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(path.substr(0, slash), mode); !s) return s;
  }
  // EEXIST is no error, as another process may have made the directory since the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(sysError("mkdir " + path, errno));
  }
  return {};
}

Status writeEntryData(archive* a, const std::string& target, mode_t perm, uint64_t& bytesLeft) {
  // O_NOFOLLOW: links are never extracted, so a link at the target can only be
  // someone else's; the file is not written through it.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out) return std::unexpected(sysError("open " + target, errno));
  char buffer[65536];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) return std::unexpected(archiveError(a, "read error"));
    if (n == 0) break;
    // The budget is checked before the block is written. bytesLeft is the caller's variable, so
    // many small files use it up just as one large file does.
    if (static_cast<uint64_t>(n) > bytesLeft) {
      return fail("archive expands beyond the unpacked size limit");
    }
    bytesLeft -= static_cast<uint64_t>(n);
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysError("write " + target, errno));
      }
      done += static_cast<size_t>(w);
    }
  }
  // Closed by hand, since some write errors surface only at close and a destructor has no way to
  // return them.
  if (::close(out.release()) != 0) return std::unexpected(sysError("close " + target, errno));
  return {};
}

Status extract(const std::string& archivePath, const std::string& destDir, ExtractLimits limits,
               bool otherEntriesAsFiles) {
  UniqueFd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open " + archivePath, errno));
  // Plain tar must not pass for a package: the format is gzip only.
  unsigned char magic[2] = {0, 0};
  // pread leaves the file offset at 0, so libarchive still reads the archive from its first byte.
  if (::pread(fd.get(), magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return fail("gzip: invalid header");
  }
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return fail("out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd.get(), 65536) != ARCHIVE_OK) {
    return std::unexpected(archiveError(a.get(), "gzip: invalid header"));
  }
  const std::string dest = cleanPath(destDir);
  uint64_t bytesLeft = limits.maxBytes;
  uint64_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still comes with a usable entry, so only codes below ARCHIVE_WARN end the loop.
    if (rc < ARCHIVE_WARN) return std::unexpected(archiveError(a.get(), "tar: read error"));
    // Counted before the type is looked at, so skipped links and devices use up the limit too.
    if (++entries > limits.maxEntries) {
      return failf("archive holds more than {} entries", limits.maxEntries);
    }
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    const std::string target = cleanPath(dest + "/" + name);
    // The "/" after dest matters: with dest "/tmp/x" the name "../xy/f" gives "/tmp/xy/f", which a
    // bare prefix test would accept. target equals dest for an entry such as ".".
    if (target != dest && !target.starts_with(dest == "/" ? "/" : dest + "/")) {
      return failf("path traversal: {}", name);
    }
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK) continue;
    if (type == AE_IFDIR) {
      if (auto s = mkdirAll(target, 0755); !s) return s;
      continue;
    }
    if (type != AE_IFREG && !otherEntriesAsFiles) continue;
    // A tar need not list a directory ahead of its files, so missing parents are made here.
    if (const auto slash = target.rfind('/'); slash != std::string::npos && slash > 0) {
      if (auto s = mkdirAll(target.substr(0, slash), 0755); !s) return s;
    }
    // Only the rwx bits: set-id and sticky bits from an archive are never applied.
    const mode_t perm = archive_entry_perm(entry) & 0777;
    if (auto s = writeEntryData(a.get(), target, perm, bytesLeft); !s) {
      // writeEntryData knows only what is left of the budget, so its message is replaced by one
      // naming the whole limit. The two texts must stay identical for this to match.
      if (s.error().message() == "archive expands beyond the unpacked size limit") {
        return failf("archive expands beyond {} bytes", limits.maxBytes);
      }
      return s;
    }
  }
  return {};
}

}  // namespace

Status extractTarGz(const std::string& archive, const std::string& dest, ExtractLimits limits) {
  return extract(archive, dest, limits, true);
}

Status extractGzTar(const std::string& archive, const std::string& dir, ExtractLimits limits) {
  return extract(archive, dir, limits, false);
}

}  // namespace pb
