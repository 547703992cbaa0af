// SPDX-License-Identifier: Apache-2.0
#include "router/http/request.hpp"

#include <cstdlib>
#include <cstring>

#include "common/log.hpp"
#include "common/text.hpp"

namespace pb::http {

// Turns a raw request target into the parts that handlers read and meters the body as they pull
// it. Request::create splits the target into raw path and raw query and decodes the path once,
// while the query stays encoded and findQuery scans it anew on each call. Body bytes flow from a
// BodySource through readBody, which keeps the running count, the limit and a lasting "too large"
// flag; readAllBody just loops over it. StringBodySource serves a body from memory.
Result<size_t> StringBodySource::read(std::span<char> buffer) {
  // Once offset_ reaches the end this is 0, which readers take as the end of the body.
  const size_t n = std::min(buffer.size(), data_.size() - offset_);
  std::memcpy(buffer.data(), data_.data() + offset_, n);
  offset_ += n;
  return n;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails, "%41" has size 3 and
      // passes.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The result may be any byte, zero included.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  // '%' is not kept, so text that is already escaped gets escaped again: "%20" becomes "%2520".
  static constexpr std::string_view kKeep = "-._~/!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    // Where char is signed, a byte such as 0xC3 would be negative and the shift below would index
    // outside kHex.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

Result<Request> Request::create(std::string method, std::string target, Headers headers,
                                std::string remoteAddress, std::unique_ptr<BodySource> body,
                                int version) {
  Request r;
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  r.headers_ = std::move(headers);
  r.remoteAddress_ = std::move(remoteAddress);
  r.version_ = version;
  // A missing body becomes an empty one, so the methods below use body_ without a null test.
  r.body_ = body ? std::move(body) : std::make_unique<StringBodySource>("");

  std::string_view rest = r.target_;
  if (rest == "*") {
    r.path_ = r.rawPath_ = "*";
    return r;
  }
  if (rest.empty() || rest.front() != '/') {
    // Absolute form, as sent to proxies: the authority is dropped, the Host
    // header already names the server.
    const size_t scheme = rest.find("://");
    const auto schemeText =
        text::lowerAscii(rest.substr(0, scheme == std::string_view::npos ? 0 : scheme));
    if (scheme == std::string_view::npos || (schemeText != "http" && schemeText != "https")) {
      return failf("invalid request URI {}", r.target_);
    }
    rest.remove_prefix(scheme + 3);
    const size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The fragment goes first, so a "?" behind it starts no query: "/a#b?c" is just "/a".
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t question = rest.find('?');
  r.rawPath_ = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) r.rawQuery_ = std::string(rest.substr(question + 1));
  if (r.rawPath_.empty()) r.rawPath_ = "/";
  // Decoding comes after the split, so "/a%3Fb" yields the path "/a?b" and no query. A plus stays
  // a plus in a path.
  auto decoded = percentDecode(r.rawPath_, false);
  if (!decoded) return failf("invalid URL escape in {}", r.rawPath_);
  r.path_ = std::move(*decoded);
  return r;
}

std::optional<std::string> Request::findQuery(std::string_view name) const {
  std::string_view rest = rawQuery_;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // Moving on before the checks below lets each "continue" go to the next pair instead of
    // looping on this one.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A pair with a semicolon is dropped rather than split, so "a=1;b=2"
    // cannot smuggle a second parameter past a filter in front of us.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const auto key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    // A value with a broken escape does not end the search: "a=%zz&a=2" gives "2".
    if (auto value = percentDecode(pair.substr(eq + 1), true)) return value;
  }
  return std::nullopt;
}

std::string Request::query(std::string_view name) const { return findQuery(name).value_or(""); }

std::string Request::remoteIp() const {
  std::string_view addr = remoteAddress_;
  // The last colon is the one before the port, so "[::1]:80" becomes "[::1]" and then "::1".
  const size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos) addr = addr.substr(0, colon);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  return std::string(addr);
}

std::optional<uint64_t> Request::declaredBodyLength() const { return body_->declaredLength(); }

bool Request::hasBody() const {
  // A declared length settles the question, even when it is zero; the header counts only without
  // one.
  if (auto n = body_->declaredLength()) return *n > 0;
  for (const auto& token : headerTokens(headers_, "Transfer-Encoding")) {
    if (token == "chunked") return true;
  }
  return false;
}

Result<size_t> Request::readBody(std::span<char> buffer) {
  if (tooLarge_) return fail(std::string(kBodyTooLargeText));
  if (bodyRead_ == 0) {
    if (auto n = body_->declaredLength(); n && *n > bodyLimit_) {
      tooLarge_ = true;
      return fail(std::string(kBodyTooLargeText));
    }
  }
  // This 0 does not mean that the body has ended, so callers looping until 0 need a buffer with
  // room.
  if (buffer.empty()) return 0;
  const uint64_t allowed = bodyLimit_ - bodyRead_;
  if (allowed == 0) {
    // At the limit: the body is fine only if it ends right here.
    char probe;
    auto got = body_->read(std::span<char>(&probe, 1));
    if (!got) return got;
    if (*got == 0) return 0;
    tooLarge_ = true;
    return fail(std::string(kBodyTooLargeText));
  }
  // The minimum is taken in 64 bits because the limit may exceed size_t; the result never exceeds
  // the buffer size.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), allowed));
  auto got = body_->read(buffer.first(want));
  if (got) bodyRead_ += *got;
  return got;
}

// On failure the bytes gathered so far are dropped and just the error is returned.
Result<std::string> Request::readAllBody() {
  std::string out;
  char chunk[16384];
  for (;;) {
    auto got = readBody(chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    out.append(chunk, *got);
  }
}

Request makeRequest(std::string method, std::string target, Headers headers, std::string body,
                    std::string remoteAddress) {
  auto r = Request::create(std::move(method), std::move(target), std::move(headers),
                           std::move(remoteAddress),
                           std::make_unique<StringBodySource>(std::move(body)));
  if (!r) {
    PB_LOG("makeRequest: {}", r.error().message());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace pb::http
