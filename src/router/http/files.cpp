// SPDX-License-Identifier: Apache-2.0
#include "router/http/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/text.hpp"
#include "router/http/wire.hpp"

namespace pb::http {

namespace {

// Answers a request from an already open file. serveFile takes size and time from the descriptor,
// weighs the date conditions, settles on one span of bytes, and only then sends the head and
// copies the body. parseRange works on text and a size alone, and its two errors both become a 416
// answer. Range numbers go through parseNumber, which accepts plain decimal digits and nothing
// else. The descriptor stays the caller's: nothing here closes it.
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses trailing text such as "12x" as well as numbers too large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string guessType(std::string_view name) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".log", "text/plain; charset=utf-8"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".vpk", "application/gzip"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  };
  // Only the last extension counts, dot included and in any case: "logs.tar.GZ" is looked up as
  // ".gz".
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = text::lowerAscii(name.substr(dot));
    for (const auto& e : kTypes) {
      if (e.ext == ext) return std::string(e.type);
    }
  }
  return "application/octet-stream";
}

void writeNotModified(ResponseWriter& w) {
  auto& h = w.header();
  // A 304 carries no body, so fields a handler set earlier to describe one must go before the head
  // is written.
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  w.writeHeader(304);
}

// Dates in headers have whole seconds; the file's time is compared likewise.
bool isGetOrHead(const Request& r) { return r.method() == "GET" || r.method() == "HEAD"; }

}  // namespace

std::string attachmentDisposition(std::string_view fileName) {
  std::string out = "attachment; filename=\"";
  for (const char c : fileName) {
    if (c == '"' || c == '\\') out += '\\';
    // Line breaks are dropped rather than escaped, since inside a header value they would end the
    // field.
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  out += '"';
  return out;
}

std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view header,
                                                             uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::unexpected(RangeError::Invalid);
  std::vector<ByteRange> ranges;
  // Remembers that a well-formed range was dropped. Without it, a request whose ranges all miss
  // the file would look like "bytes=" with no ranges, which yields an empty list and no error.
  bool noOverlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view rangeSpec = text::trimView(rest.substr(0, comma), text::kBlankOrTab);
    if (!rangeSpec.empty()) {
      const size_t dash = rangeSpec.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::Invalid);
      const auto first = text::trimView(rangeSpec.substr(0, dash), text::kBlankOrTab);
      const auto last = text::trimView(rangeSpec.substr(dash + 1), text::kBlankOrTab);
      ByteRange r;
      if (first.empty()) {
        // "-N": the final N bytes.
        auto n = parseNumber(last);
        if (!n) return std::unexpected(RangeError::Invalid);
        if (*n == 0) {
          noOverlap = true;
        } else {
          // Asking for more than there is means the whole file: "-500" of 300 bytes gives start 0,
          // length 300. Clamping first also keeps the subtraction from wrapping. For an empty file
          // the length becomes 0 and the range counts as not overlapping.
          if (*n > size) n = size;
          r.start = size - *n;
          r.length = *n;
          if (r.length > 0)
            ranges.push_back(r);
          else
            noOverlap = true;
        }
      } else {
        auto start = parseNumber(first);
        if (!start) return std::unexpected(RangeError::Invalid);
        // Tested before the subtractions below, which rely on the start lying inside the file.
        // Every start misses an empty file.
        if (*start >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          ranges.push_back({*start, size - *start});
        } else {
          auto end = parseNumber(last);
          if (!end || *end < *start) return std::unexpected(RangeError::Invalid);
          // The end is inclusive, so the last valid one is size - 1: "9500-20000" of 10000 bytes
          // becomes 9500 to 9999, length 500.
          if (*end >= size) end = size - 1;
          ranges.push_back({*start, *end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One usable range is enough for success; those that missed the file are then left out silently.
  if (ranges.empty() && noOverlap) return std::unexpected(RangeError::NoOverlap);
  return ranges;
}

void serveFile(const Request& r, ResponseWriter& w, int fd, std::string_view name,
               const FileOptions& options) {
  struct stat st {};
  // Only a regular file has a size that can be promised as Content-Length and contents that can be
  // read by offset.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    writeTextError(w, 500, "500 Internal Server Error");
    return;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  const std::time_t modified = st.st_mtim.tv_sec;
  auto& h = w.header();

  // Preconditions, in the order HTTP lays down.
  if (auto ius = parseHttpDate(r.header("If-Unmodified-Since")); ius && modified > *ius) {
    w.writeHeader(412);
    return;
  }
  // If-None-Match takes precedence over the date, so its mere presence switches this check off and
  // the file is sent.
  if (isGetOrHead(r) && !r.headers().has("If-None-Match")) {
    if (auto ims = parseHttpDate(r.header("If-Modified-Since")); ims && modified <= *ims) {
      h.set("Last-Modified", httpDate(modified));
      writeNotModified(w);
      return;
    }
  }

  std::string rangeHeader = r.header("Range");
  if (!rangeHeader.empty() && r.headers().has("If-Range")) {
    // Without entity tags only a date can match, and only exactly.
    const auto ifRange = parseHttpDate(r.header("If-Range"));
    // The file is no longer the one the client holds a part of; clearing the range sends it whole
    // with 200, so old and new bytes are not joined.
    if (!ifRange || *ifRange != modified) rangeHeader.clear();
  }
  if (!isGetOrHead(r)) rangeHeader.clear();

  // A type the handler has set wins over both the option and the guess.
  if (!h.has("Content-Type")) {
    h.set("Content-Type", options.contentType.empty() ? guessType(name) : options.contentType);
  }
  if (!options.contentDisposition.empty()) h.set("Content-Disposition", options.contentDisposition);
  h.set("Last-Modified", httpDate(modified));
  h.set("Accept-Ranges", "bytes");

  uint64_t start = 0;
  uint64_t length = size;
  int status = 200;
  if (!rangeHeader.empty()) {
    auto ranges = parseRange(rangeHeader, size);
    if (!ranges) {
      if (ranges.error() == RangeError::NoOverlap) {
        // Tells the client the real size, so it can ask again for a range that fits.
        h.set("Content-Range", "bytes */" + std::to_string(size));
      }
      writeTextError(w, 416,
                     ranges.error() == RangeError::NoOverlap ? "invalid range: failed to overlap"
                                                             : "invalid range");
      return;
    }
    // Several ranges would need a multipart answer; the whole file is a valid
    // answer to them too.
    if (ranges->size() == 1) {
      start = ranges->front().start;
      length = ranges->front().length;
      status = 206;
      // The last position is inclusive, hence the -1: start 9500 and length 500 of 10000 give
      // "bytes 9500-9999/10000". parseRange returns no empty range, so this cannot wrap.
      h.set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                 std::to_string(start + length - 1) + "/" + std::to_string(size));
    }
  }
  // The length of the chosen span, not of the file. It is set before HEAD returns, so HEAD reports
  // the same length as GET.
  h.set("Content-Length", std::to_string(length));
  w.writeHeader(status);
  if (r.method() == "HEAD") return;

  std::vector<char> buffer(64 * 1024);
  uint64_t offset = start;
  uint64_t left = length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    // Reading by explicit offset leaves the descriptor's file position untouched. A read may
    // return less than asked, so offset and left advance by what actually arrived.
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    // Must come before the check for n <= 0, or an interrupted read would cut the answer short.
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank underneath us ends the answer short; the server then
    // closes the connection so the client sees the truncation.
    if (n <= 0) return;
    if (!w.write(std::string_view(buffer.data(), static_cast<size_t>(n)))) return;
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
}

}  // namespace pb::http
