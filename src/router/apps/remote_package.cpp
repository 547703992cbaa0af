// SPDX-License-Identifier: Apache-2.0
#include "router/apps/remote_package.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/fs.hpp"
#include "common/go_text.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace pb {

namespace {

constexpr auto kDownloadTimeLimit = std::chrono::seconds(300);
constexpr const char* kBadURL = "仅支持有效的 HTTP/HTTPS URL";
constexpr const char* kBadSuffix = "URL 路径必须以 .vpk 或 .tar.gz 结尾";
constexpr const char* kUnresolvable = "无法解析下载主机";
constexpr const char* kForbidden = "禁止访问本机或内网下载地址";
constexpr const char* kTooManyRedirects = "重定向次数过多";
constexpr const char* kTooLarge = "远程文件超过 100MB";

// Both addresses are in host byte order. For 0xAC140101 and prefix 12 the mask is 0xFFF00000,
// which leaves 0xAC100000, so it lies in that network. Prefix 0 is handled apart because shifting
// a 32-bit value by 32 is undefined.
bool inV4(uint32_t address, uint32_t network, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
  return (address & mask) == (network & mask);
}

bool forbiddenV4(uint32_t a) {
  return inV4(a, 0x7F000000, 8) ||  // loopback
         inV4(a, 0x0A000000, 8) || inV4(a, 0xAC100000, 12) || inV4(a, 0xC0A80000, 16) ||  // private
         a == 0 ||                   // unspecified
         inV4(a, 0xA9FE0000, 16) ||  // link-local
         inV4(a, 0xE0000000, 24);    // link-local multicast
}

bool forbiddenV6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  // The last four bytes hold the IPv4 address, so 0A 00 00 01 becomes 0x0A000001 and is refused as
  // private.
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    return forbiddenV4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 |
                       b[15]);
  }
  // The masks compare only the prefix bits: 0xFE matches both FC and FD (unique local), 0xC0
  // matches FE80 through FEBF (link-local), and 0x0F ignores the multicast flags to test the
  // link-local scope.
  return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || (b[0] & 0xFE) == 0xFC ||
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] == 0xFF && (b[1] & 0x0F) == 0x02);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Returns an empty string when the part is absent or cannot be extracted, so callers cannot tell
// those cases apart. curl allocates the value, hence the copy and curl_free.
std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return "";
  std::string text = value;
  curl_free(value);
  return text;
}

std::string numericHost(const sockaddr* address, socklen_t length) {
  char text[NI_MAXHOST] = {};
  if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return text;
}

}  // namespace

bool isForbiddenAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return forbiddenV4(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
  }
  if (address.ss_family == AF_INET6) {
    return forbiddenV6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  }
  // An address of another family cannot be judged, so it counts as forbidden.
  return true;
}

Result<ValidatedURL> validateRemotePackageURL(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // The flag lets curl parse schemes it does not support; the scheme test below then refuses
  // everything except http and https.
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail(kBadURL);
  }
  ValidatedURL v;
  v.scheme = text::lowerAscii(urlPart(url.get(), CURLUPART_SCHEME));
  v.host = urlPart(url.get(), CURLUPART_HOST);
  // curl keeps the brackets around an IPv6 host, but getaddrinfo wants it bare: "[::1]" has 5
  // characters, and the 3 after the first give "::1".
  if (v.host.size() > 1 && v.host.front() == '[') v.host = v.host.substr(1, v.host.size() - 2);
  if (v.host.empty() || (v.scheme != "http" && v.scheme != "https")) return fail(kBadURL);
  v.path = urlPart(url.get(), CURLUPART_PATH);
  const std::string decodedPath = urlPart(url.get(), CURLUPART_PATH, CURLU_URLDECODE);
  // The suffix is judged on the decoded, lower-cased path, so "/a%2EVPK" passes as "/a.vpk". If
  // decoding yields nothing, the raw path is used.
  const std::string suffixed = text::lowerAscii(decodedPath.empty() ? v.path : decodedPath);
  if (!suffixed.ends_with(".vpk") && !suffixed.ends_with(".tar.gz")) return fail(kBadSuffix);
  // Without an explicit port the flag supplies the scheme's default, 80 or 443, so stoi gets
  // digits and the pin built later names the right port.
  v.port = std::stoi(urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
  v.url = urlPart(url.get(), CURLUPART_URL);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(v.host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return fail(kUnresolvable);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    sockaddr_storage storage{};
    std::memcpy(&storage, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof storage));
    // One forbidden address refuses the whole host, even when its other addresses are public.
    if (isForbiddenAddress(storage)) return fail(kForbidden);
    const std::string numeric = numericHost(ai->ai_addr, ai->ai_addrlen);
    if (!numeric.empty() &&
        std::find(v.addresses.begin(), v.addresses.end(), numeric) == v.addresses.end()) {
      v.addresses.push_back(numeric);
    }
  }
  if (v.addresses.empty()) return fail(kUnresolvable);
  return v;
}

namespace {

// State of a single request, made anew for each redirect, so flags and the byte count do not carry
// over.
struct Transfer {
  int fd = -1;
  CURL* curl = nullptr;
  bool started = false;
  bool storing = false;  // a 2xx answer: its body goes to the file
  bool tooLarge = false;
  bool writeFailed = false;
  std::string writeError;
  uint64_t bytes = 0;
};

// Returning anything other than `length` makes curl abort the transfer. The status is read once,
// at the first piece of the body.
size_t receive(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!t.started) {
    t.started = true;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    t.storing = status >= 200 && status <= 299;
  }
  // Bodies of redirects and error pages are reported as consumed but dropped, so the file stays
  // empty until a 2xx answer arrives.
  if (!t.storing) return length;
  // Tested before writing, so the file never grows past the limit: exactly 104857600 bytes pass,
  // and a piece that would exceed that is not written at all.
  if (t.bytes + length > kMaxPackageBytes) {
    t.tooLarge = true;
    return 0;
  }
  if (auto s = fs::writeAll(t.fd, std::string_view(data, length)); !s) {
    t.writeFailed = true;
    t.writeError = s.error().message();
    return 0;
  }
  t.bytes += length;
  return length;
}

// Stops a transfer whose announced length is over the limit before its body.
size_t header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // The blank line ends a header block, so status and length are known here. An unknown length is
  // reported as -1 and passes; the count in receive() then enforces the limit.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t announced = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (status >= 200 && status <= 299 && announced > static_cast<curl_off_t>(kMaxPackageBytes)) {
      t.tooLarge = true;
      return 0;
    }
  }
  return size * count;
}

std::string requestError(const std::string& url, const std::string& cause) {
  return "下载失败: Get " + gotext::quote(url) + ": " + cause;
}

}  // namespace

DownloadOutcome downloadPackage(const ValidatedURL& first, const std::string& path) {
  using Kind = DownloadOutcome::Kind;
  // The file must already exist, since there is no O_CREAT, and O_NOFOLLOW refuses a link in its
  // place. A failed download can leave partial content behind.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return {Kind::FileFailed, sysError("open " + path, errno).message()};

  // One deadline covers all requests: if the first redirects use 290 s, the next request gets the
  // remaining 10 s.
  const auto deadline = std::chrono::steady_clock::now() + kDownloadTimeLimit;
  ValidatedURL current = first;
  for (int request = 1;; ++request) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return {Kind::RequestFailed, requestError(current.url, "curl init failed")};
    // Connect only to the addresses that passed the check.
    std::string pin = current.host + ":" + std::to_string(current.port) + ":";
    // Builds curl's "host:port:address,address" form. IPv6 addresses are recognised by their colon
    // and put in brackets.
    for (size_t i = 0; i < current.addresses.size(); ++i) {
      const std::string& a = current.addresses[i];
      pin += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
    // curl does not copy this list, so it has to live until the transfer has ended.
    curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolveGuard(resolve,
                                                                             curl_slist_free_all);
    Transfer t;
    t.fd = file.get();
    t.curl = curl.get();
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, current.url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Turns off proxies, including those from the environment; a proxy would resolve the host
    // itself and bypass the pinned addresses.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // curl reads 0 as no timeout, so a deadline already passed becomes 1 ms instead.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, std::max<long>(1, remaining.count()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
    const CURLcode rc = curl_easy_perform(curl.get());
    // A callback that stops the transfer also makes curl report an error, so the flags are checked
    // first to keep the specific reason.
    if (t.tooLarge) return {Kind::TooLarge, kTooLarge, t.bytes};
    if (t.writeFailed) return {Kind::WriteFailed, "下载文件失败: " + t.writeError, t.bytes};
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      const std::string cause = errorText[0] ? errorText : curl_easy_strerror(rc);
      // Once the body has started, a broken transfer is a failed read of the file.
      if (t.storing) return {Kind::WriteFailed, "下载文件失败: " + cause, t.bytes};
      return {Kind::RequestFailed, requestError(current.url, cause)};
    }
    char* location = nullptr;
    // curl gives the target as an absolute URL and owns the string, so it is copied before this
    // request's handle is freed.
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status <= 399 && location) {
      const std::string target = location;
      // Requests count from 1, so a redirect in answer to the fifth one fails.
      if (request >= kMaxDownloadRequests) {
        return {Kind::RequestFailed, requestError(target, kTooManyRedirects)};
      }
      auto next = validateRemotePackageURL(target);
      if (!next) return {Kind::RequestFailed, requestError(target, next.error().message())};
      current = std::move(*next);
      continue;
    }
    // A 3xx answer without a redirect target ends here too.
    if (status < 200 || status > 299) {
      return {Kind::BadStatus, "下载服务器返回 HTTP " + std::to_string(status)};
    }
    // Closed by hand because close can report a late write error; release() keeps UniqueFd from
    // closing the descriptor a second time.
    if (::close(file.release()) != 0) {
      return {Kind::FileFailed, sysError("close " + path, errno).message()};
    }
    return {Kind::Ok, "", t.bytes};
  }
}

}  // namespace pb
