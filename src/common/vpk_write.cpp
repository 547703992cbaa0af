// SPDX-License-Identifier: Apache-2.0
// Writing .vpk packages: our own ustar headers (PAX only where a value does
// not fit) through libarchive's gzip. libarchive's tar writers always append
// "/" to a directory entry's name, and the package format forbids that
// slash, so the headers are built here and libarchive only compresses.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/archive_error.hpp"
#include "common/integrity.hpp"
#include "common/unique_fd.hpp"
#include "common/vpk.hpp"

namespace pb {

namespace {

// Streams a directory tree as a gzip-compressed tar to a descriptor. packTree walks the tree and,
// for each directory or regular file, sends an encodeHeader result and then any file contents to a
// GzipSink, which compresses them. Tar is a sequence of 512-byte blocks, so contents are padded to
// the next block. The sink has to be opened before the first write and closed after the last;
// writeGzTar keeps that order and adds the two zero blocks that end the archive.
constexpr size_t kBlock = 512;

bool isASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Right-aligned octal with a NUL terminator, the usual ustar numeric field.
bool putOctal(char* field, size_t size, uint64_t value) {
  // The width is only a minimum, so a value too large yields more digits and is refused, not cut:
  // with size 8, seven digits hold up to 2097151.
  const std::string digits = fmt::format("{:0{}o}", value, size - 1);
  if (digits.size() > size - 1) return false;
  std::memcpy(field, digits.data(), digits.size());
  field[size - 1] = '\0';
  return true;
}

// Relies on the zeroed block of ustarBlock: a short text ends up NUL-padded, one that fills the
// field has no terminator and a longer one is cut.
void putText(char* field, size_t size, std::string_view text) {
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// "NN key=value\n" where NN counts the whole record, itself included.
std::string paxRecord(std::string_view key, std::string_view value) {
  const size_t base = key.size() + value.size() + 3;  // ' ', '=', '\n'
  // The length's own digits count, so it is recomputed until stable. With 95 bytes of key and
  // value, base is 98: 99 becomes 100, then 101, which has three digits too and stays.
  size_t length = base + 1;
  while (std::to_string(length).size() + base != length)
    length = std::to_string(length).size() + base;
  return fmt::format("{} {}={}\n", length, key, value);
}

// One entry's values before encoding. type is the ustar flag: '0' for a regular file, '5' for a
// directory, 'x' for a PAX header.
struct HeaderFields {
  std::string name;
  char type = '0';
  unsigned mode = 0;
  uint64_t uid = 0, gid = 0, size = 0;
  int64_t mtime = 0;
  std::string uname, gname;
};

// Splits a long name at a "/" into the ustar prefix and name fields.
bool splitUstarName(const std::string& name, std::string& prefix, std::string& rest) {
  size_t length = name.size();
  if (length <= 100 || !isASCII(name)) return false;
  if (length > 156)
    length = 156;
  else if (name[length - 1] == '/')
    --length;
  // The prefix field holds 155 bytes, so the last usable "/" is at index 155. A 200-byte name with
  // slashes at 90 and 120 is cut at 120, leaving 79 bytes for the name field; the "/" itself is
  // not stored, as readers put it back.
  const auto i = name.rfind('/', length - 1);
  if (i == std::string::npos || i == 0) return false;
  const size_t nameLen = name.size() - i - 1;
  if (nameLen > 100 || nameLen == 0 || i > 155) return false;
  prefix = name.substr(0, i);
  rest = name.substr(i + 1);
  return true;
}

// The putOctal results are not looked at: encodeHeader has set numbers too large for their field
// to zero before it calls this.
std::string ustarBlock(const HeaderFields& f, const std::string& prefix) {
  char h[kBlock] = {};
  putText(h + 0, 100, f.name);
  putOctal(h + 100, 8, f.mode);
  putOctal(h + 108, 8, f.uid);
  putOctal(h + 116, 8, f.gid);
  putOctal(h + 124, 12, f.size);
  putOctal(h + 136, 12, static_cast<uint64_t>(f.mtime));
  h[156] = f.type;
  // The literal is split because a NUL escape followed directly by "00" would be read as a single
  // octal escape.
  std::memcpy(h + 257,
              "ustar\0"
              "00",
              8);
  putText(h + 265, 32, f.uname);
  putText(h + 297, 32, f.gname);
  putOctal(h + 329, 8, 0);
  putOctal(h + 337, 8, 0);
  putText(h + 345, 155, prefix);
  // The checksum counts its own field as eight blanks, so this must come after all other fields
  // are set. It is then stored as six octal digits, a NUL and a blank.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (const unsigned char c : h) sum += c;
  putOctal(h + 148, 7, sum);
  h[155] = ' ';
  return std::string(h, kBlock);
}

std::string padToBlock(std::string data) {
  if (data.size() % kBlock) data.append(kBlock - data.size() % kBlock, '\0');
  return data;
}

// The ustar header of an entry, preceded by a PAX extended header holding
// only the values that do not fit the ustar fields.
std::string encodeHeader(HeaderFields f) {
  std::vector<std::pair<std::string, std::string>> pax;
  std::string prefix;
  if (f.name.size() > 100 || !isASCII(f.name)) {
    std::string rest;
    if (splitUstarName(f.name, prefix, rest)) {
      f.name = rest;
    } else {
      pax.emplace_back("path", f.name);
    }
  }
  // The limits follow from the field widths: seven octal digits hold 21 bits, eleven hold 33.
  if (f.uid >= (uint64_t{1} << 21)) pax.emplace_back("uid", std::to_string(f.uid));
  if (f.gid >= (uint64_t{1} << 21)) pax.emplace_back("gid", std::to_string(f.gid));
  if (f.size >= (uint64_t{1} << 33)) pax.emplace_back("size", std::to_string(f.size));
  if (f.mtime < 0 || f.mtime >= (int64_t{1} << 33))
    pax.emplace_back("mtime", std::to_string(f.mtime));
  if (f.uname.size() > 32 || !isASCII(f.uname)) pax.emplace_back("uname", f.uname);
  if (f.gname.size() > 32 || !isASCII(f.gname)) pax.emplace_back("gname", f.gname);
  if (pax.empty()) return ustarBlock(f, prefix);

  // Sorting makes the record order depend on the keys alone, not on the order of the tests above.
  std::sort(pax.begin(), pax.end());
  std::string records;
  for (const auto& [key, value] : pax) records += paxRecord(key, value);
  const std::string full = f.name;
  const auto slash = full.rfind('/');
  const std::string paxName =
      (slash == std::string::npos ? std::string() : full.substr(0, slash + 1)) + "PaxHeaders.0/" +
      (slash == std::string::npos ? full : full.substr(slash + 1));
  HeaderFields x;
  x.name = paxName.substr(0, 100);
  x.type = 'x';
  x.mode = 0644;
  x.size = records.size();
  x.mtime = f.mtime < 0 || f.mtime >= (int64_t{1} << 33) ? 0 : f.mtime;
  // The extended header has to come directly before the header it describes. x.size is the
  // unpadded length of the records, though they fill whole blocks.
  std::string out = ustarBlock(x, "") + padToBlock(records);

  // The ustar fields keep what fits; readers take the PAX values.
  for (const auto& [key, value] : pax) {
    if (key == "path") {
      std::string ascii;
      for (const char c : f.name) {
        if (static_cast<unsigned char>(c) < 0x80) ascii += c;
      }
      f.name = ascii.substr(0, 100);
      prefix.clear();
    } else if (key == "uid") {
      f.uid = 0;
    } else if (key == "gid") {
      f.gid = 0;
    } else if (key == "size") {
      f.size = 0;
    } else if (key == "mtime") {
      f.mtime = 0;
    } else if (key == "uname") {
      f.uname.clear();
    } else if (key == "gname") {
      f.gname.clear();
    }
  }
  return out + ustarBlock(f, prefix);
}

std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) == 0 && result) return pw.pw_name;
  return "";
}

std::string groupName(gid_t gid) {
  struct group gr {};
  struct group* result = nullptr;
  std::vector<char> buffer(16384);
  if (getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &result) == 0 && result) return gr.gr_name;
  return "";
}

// gzip through libarchive's raw format: one pseudo entry whose data is the tar stream.
class GzipSink {
 public:
  GzipSink() : a_(archive_write_new(), archive_write_free) {}

  Status open(int fd) {
    // A constructor cannot return a Status, so a failed allocation is noticed here; write and
    // close rely on open having succeeded.
    if (!a_) return fail("out of memory");
    if (archive_write_add_filter_gzip(a_.get()) != ARCHIVE_OK ||
        archive_write_set_format_raw(a_.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(a_.get(), fd) != ARCHIVE_OK) {
      return std::unexpected(archiveError(a_.get(), "gzip: cannot start"));
    }
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), "data");
    archive_entry_set_filetype(e.get(), AE_IFREG);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) {
      return std::unexpected(archiveError(a_.get(), "gzip: cannot start"));
    }
    return {};
  }

  Status write(std::string_view data) {
    while (!data.empty()) {
      const la_ssize_t n = archive_write_data(a_.get(), data.data(), data.size());
      // A count of 0 is an error too, as the loop would make no progress on it.
      if (n <= 0) return std::unexpected(archiveError(a_.get(), "gzip: write error"));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Closing flushes what the compressor still holds, so late write errors show up here; the
  // destructor would drop them.
  Status close() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) {
      return std::unexpected(archiveError(a_.get(), "gzip: close error"));
    }
    return {};
  }

 private:
  std::unique_ptr<archive, decltype(&archive_write_free)> a_;
};

// Writes exactly `size` bytes, the number already promised in the header. Bytes appended meanwhile
// are left out, and a file that shrank is an error, because a short body would shift every later
// header.
Status writeFileContent(GzipSink& sink, const std::string& path, uint64_t size) {
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since the lstat in
  // packTree.
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return std::unexpected(sysError("open " + path, errno));
  char buffer[65536];
  uint64_t left = size;
  while (left > 0) {
    const ssize_t n = ::read(in.get(), buffer, std::min<uint64_t>(sizeof buffer, left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read " + path, errno));
    }
    if (n == 0) return failf("read {}: file shrank while packing", path);
    if (auto s = sink.write(std::string_view(buffer, static_cast<size_t>(n))); !s) return s;
    left -= static_cast<uint64_t>(n);
  }
  if (size % kBlock) return sink.write(std::string(kBlock - size % kBlock, '\0'));
  return {};
}

Status packTree(GzipSink& sink, const std::string& root, const std::string& rel) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  struct stat dirSt {};
  // stat follows links, so the root itself may be one; entries below it go through lstat, and
  // links among them are left out.
  if (::stat(dir.c_str(), &dirSt) != 0) return std::unexpected(sysError("lstat " + dir, errno));
  for (const auto& name : sortedEntryNames(dir)) {
    const std::string relPath = rel.empty() ? name : rel + "/" + name;
    const std::string full = root + "/" + relPath;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return std::unexpected(sysError("lstat " + full, errno));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    HeaderFields f;
    f.name = relPath;
    f.type = S_ISDIR(st.st_mode) ? '5' : '0';
    f.mode = st.st_mode & 07777;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    f.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    f.mtime = st.st_mtim.tv_sec;
    f.uname = userName(st.st_uid);
    f.gname = groupName(st.st_gid);
    if (auto s = sink.write(encodeHeader(f)); !s) return s;
    if (S_ISDIR(st.st_mode)) {
      if (auto s = packTree(sink, root, relPath); !s) return s;
    } else if (auto s = writeFileContent(sink, full, f.size); !s) {
      return s;
    }
  }
  return {};
}

}  // namespace

Status writeGzTar(const std::string& dir, int fd) {
  GzipSink sink;
  if (auto s = sink.open(fd); !s) return s;
  if (auto s = packTree(sink, dir, ""); !s) return s;
  if (auto s = sink.write(std::string(2 * kBlock, '\0')); !s) return s;
  return sink.close();
}

Status createGzTar(const std::string& dir, const std::string& archive) {
  UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(sysError("open " + archive, errno));
  if (auto s = writeGzTar(dir, fd.get()); !s) return s;
  // The descriptor is still open after writeGzTar; it is released from its owner and closed by
  // hand so that a failed close is reported.
  if (::close(fd.release()) != 0) return std::unexpected(sysError("close " + archive, errno));
  return {};
}

}  // namespace pb
