// SPDX-License-Identifier: Apache-2.0
#include "router/level2/file_manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "common/text.hpp"

namespace pb {

namespace {

// One output line in the making. The content is a digest, "link:" with the target, or "-". Size,
// time and owner come from the walk, not from the later hashing.
struct ManifestEntry {
  std::string path;
  struct stat st;
  std::string content;
  bool needsHash = false;
};

class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free), buffer_(kBufferSize) {}

  // "-" when the file cannot be opened as a regular file or read to its end.
  std::string hexDigest(const std::string& path) {
    // O_NOFOLLOW: the entry was a regular file when listed; should it have
    // been swapped for a link since, its target is not read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "-";
    std::string digest = digestOf(fd);
    ::close(fd);
    return digest;
  }

 private:
  static constexpr size_t kBufferSize = 256 << 10;

  std::string digestOf(int fd) {
    struct stat st {};
    if (!ctx_ || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "-";
    if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) return "-";
    for (;;) {
      const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return "-";
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx_.get(), buffer_.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) return "-";
    return text::hexLower({reinterpret_cast<const char*>(digest), size});
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  std::vector<char> buffer_;
};

std::string linkContent(int dirFd, const char* name, const struct stat& st) {
  // The extra byte shows whether the target was cut off: a 10-byte target leaves 11 bytes of room,
  // and only a result below 11 is taken as complete.
  std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirFd, name, target.data(), target.size());
    if (n < 0) return "-";
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return "link:" + target;
    }
    target.resize(target.size() * 2);  // the link changed since it was examined
  }
}

void addEntry(std::vector<ManifestEntry>& out, std::string path, const struct stat& st, int dirFd,
              const char* name) {
  // The "-" stays for devices, sockets, FIFOs and files over the hash limit.
  ManifestEntry entry{std::move(path), st, "-", false};
  if (S_ISREG(st.st_mode)) {
    entry.needsHash = st.st_size <= kManifestHashLimit;
  } else if (S_ISLNK(st.st_mode)) {
    entry.content = linkContent(dirFd, name, st);
  }
  out.push_back(std::move(entry));
}

// Lists a directory in byte order of names; a directory that cannot be read
// contributes nothing, like an entry whose information cannot be read.
void walkDirectory(const std::string& path, std::vector<ManifestEntry>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream owns fd and closedir closes it; until then fd also serves fstatat and
  // readlinkat.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // readdir promises no order, and two listings must agree to be comparable.
  std::sort(names.begin(), names.end());
  // Children are examined while the directory is open; subdirectories are
  // entered after it is closed, so the depth of a tree never costs more than
  // one open descriptor.
  std::vector<std::pair<std::string, bool>> order;  // (path, is directory)
  std::vector<ManifestEntry> files;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string child = path == "/" ? "/" + name : path + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      order.emplace_back(std::move(child), true);
    } else {
      addEntry(files, child, st, fd, name.c_str());
      order.emplace_back(std::move(child), false);
    }
  }
  ::closedir(dir);
  // The files were added in the same sequence as their marks in the order list, so one counter
  // pairs them. With file a, directory b and file c, the output is a, all found under b, then c.
  size_t nextFile = 0;
  for (auto& [child, isDirectory] : order) {
    if (isDirectory) {
      walkDirectory(child, out);
    } else {
      out.push_back(std::move(files[nextFile++]));
    }
  }
}

// A root that is itself a link is listed as a link, not walked.
void walkRoot(const std::string& root, std::vector<ManifestEntry>& out) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    walkDirectory(root, out);
  } else {
    addEntry(out, root, st, AT_FDCWD, root.c_str());
  }
}

// The jobs point into the entries, so that vector must not grow or be reordered until the threads
// have ended.
void hashAll(std::vector<ManifestEntry>& entries) {
  std::vector<ManifestEntry*> jobs;
  for (auto& entry : entries) {
    if (entry.needsHash) jobs.push_back(&entry);
  }
  // hardware_concurrency may return 0 when the count is unknown; that becomes 1.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::atomic<size_t> next{0};
  auto work = [&] {
    Hasher hasher;
    // The atomic counter hands each index to one thread only, so no two write the same entry.
    for (size_t i = next++; i < jobs.size(); i = next++) {
      jobs[i]->content = hasher.hexDigest(jobs[i]->path);
    }
  };
  if (threads == 1 || jobs.size() < 2) {
    work();
    return;
  }
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread works too: 8 threads and 3 jobs start 2 more.
  for (size_t t = 1; t < std::min(threads, jobs.size()); ++t) pool.emplace_back(work);
  work();
  // The threads use local variables of this function, so it must not return before they end.
  for (auto& thread : pool) thread.join();
}

}  // namespace

std::string fileManifest(const std::vector<std::string>& roots) {
  std::vector<ManifestEntry> entries;
  for (const auto& root : roots) walkRoot(root, entries);
  hashAll(entries);
  std::string text;
  for (const auto& e : entries) {
    // Permissions are octal without the setuid, setgid and sticky bits, and the time is in whole
    // seconds.
    fmt::format_to(std::back_inserter(text), "{}\t{:o}\t{}\t{}\t{}\t{}\n", e.path,
                   e.st.st_mode & 0777, static_cast<long long>(e.st.st_size),
                   static_cast<long long>(e.st.st_mtim.tv_sec), static_cast<long long>(e.st.st_uid),
                   e.content);
  }
  return text.empty() ? "\n" : text;
}

}  // namespace pb
