// SPDX-License-Identifier: Apache-2.0
#include "router/http/wire.hpp"

#include <charconv>
#include <cstring>

#include "router/http/response.hpp"

namespace pb::http {

namespace {
// Builds and parses the text parts of HTTP/1.1 messages: first lines, header blocks, dates and
// host:port pairs. A line from statusLine can be handed to formatHead, which appends the fields
// whose names pass this check and ends with the blank line. parseHttpDate reads back what httpDate
// writes, and joinHostPort restores the brackets that splitHostPort strips from an IPv6 host. The
// only state kept between calls is a date text per thread.
bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}
}  // namespace

std::string statusLine(int status) {
  auto text = statusText(status);
  // A code without a known text still gets a reason, in the form "HTTP/1.1 599 status code 599".
  return "HTTP/1.1 " + std::to_string(status) + " " +
         (text.empty() ? "status code " + std::to_string(status) : std::string(text));
}

std::string formatHead(std::string_view firstLine, const Headers& headers) {
  // Made once per answer: sized first, so it is a single allocation.
  size_t size = firstLine.size() + 4;
  // The 4 covers ": " and the line end of a field; the 4 above covers the line ends after the
  // first line and after the block. Fields skipped below only leave room unused.
  for (const auto& [name, value] : headers.fields()) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += firstLine;
  out += "\r\n";
  for (const auto& [name, value] : headers.fields()) {
    if (!validFieldName(name)) continue;
    out += name;
    out += ": ";
    const size_t valueAt = out.size();
    out += value;
    // A line break inside a value would start a header line of its own, so it becomes a space.
    // Starting at valueAt leaves the line ends already written alone.
    for (size_t i = valueAt; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Formats at most once per second and thread. The reference points to this thread's text, which a
// later call on the same thread may rewrite, so copy it to keep it.
const std::string& currentHttpDate() {
  thread_local std::time_t made = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    text = httpDate(now);
    made = now;
  }
  return text;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %d %H:%M:%S %Y",       // asctime
  };
  // strptime() needs a terminated string, which a view does not promise.
  const std::string s(text);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    // A form counts only if it uses up the whole text, so trailing characters are refused.
    // timegm() reads the fields as UTC, whatever the local zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

Result<HostPort> splitHostPort(std::string_view address) {
  // The last colon parts host from port: "[::1]:80" gives "::1" and 80, while a bare "::1:80"
  // leaves "::1" as host and is refused below for its colons.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return failf("address {}: missing port in address", address);
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return failf("address {}: missing ']' in address", address);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return failf("address {}: too many colons in address", address);
  }
  HostPort out;
  out.host = std::string(host);
  // An empty port, as in "host:", is accepted and leaves out.port at its initial value.
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses "80x", and the range check keeps the cast below from wrapping 65536 to
    // 0.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return failf("address {}: invalid port", address);
    }
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace pb::http
