#include "router/http/proxy.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <optional>

#include "common/log.hpp"
#include "common/text.hpp"
#include "router/http/body_read.hpp"
#include "router/http/socket_io.hpp"
#include "router/http/wire.hpp"

namespace pb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::vector<std::string> hopByHopFields(const Headers& headers) {
  std::vector<std::string> out = {"connection",
                                  "proxy-connection",
                                  "keep-alive",
                                  "proxy-authenticate",
                                  "proxy-authorization",
                                  "te",
                                  "trailer",
                                  "transfer-encoding",
                                  "upgrade"};
  for (auto& token : headerTokens(headers, "Connection")) {
    if (std::find(out.begin(), out.end(), token) == out.end()) out.push_back(std::move(token));
  }
  return out;
}

void removeHopByHop(Headers& headers) {
  for (const auto& name : hopByHopFields(headers)) headers.remove(name);
}

std::string upgradeRequested(const Headers& headers) {
  for (const auto& token : headerTokens(headers, "Connection")) {
    if (token == "upgrade") return headers.get("Upgrade");
  }
  return "";
}

void appendForwardedFor(Headers& headers, std::string_view clientIp) {
  if (clientIp.empty()) return;
  std::string value;
  for (const auto& prior : headers.values("X-Forwarded-For")) {
    if (!value.empty()) value += ", ";
    value += prior;
  }
  if (!value.empty()) value += ", ";
  value += clientIp;
  headers.set("X-Forwarded-For", value);
}

std::string prefixLocation(std::string_view location, std::string_view prefix) {
  if (location.starts_with('/') && !location.starts_with(prefix)) {
    return std::string(prefix) + std::string(location);
  }
  return std::string(location);
}

bool isHtml(std::string_view contentType) {
  return text::lowerAscii(contentType).find("text/html") != std::string::npos;
}

Result<std::string> decodeContent(std::string body, std::string_view encoding, size_t maxBytes) {
  const std::string enc = text::lowerAscii(encoding);
  if (enc.empty() || enc == "identity") {
    if (body.size() > maxBytes) body.resize(maxBytes);
    return body;
  }
  // 15+32 lets zlib recognise a gzip or a zlib header; a bare deflate stream
  // (as some servers send for "deflate") needs the raw mode.
  std::vector<int> windows;
  if (enc == "gzip" || enc == "x-gzip") {
    windows = {15 + 32};
  } else if (enc == "deflate") {
    windows = {15 + 32, -15};
  } else {
    return failf("unsupported content encoding {}", encoding);
  }
  for (const int window : windows) {
    z_stream z{};
    if (inflateInit2(&z, window) != Z_OK) return fail("inflate: init failed");
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(body.data());
    z.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    char chunk[65536];
    while (rc == Z_OK && out.size() < maxBytes) {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(chunk, sizeof chunk - z.avail_out);
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // cut-off input: keep what we have
    }
    inflateEnd(&z);
    if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) {
      if (out.size() > maxBytes) out.resize(maxBytes);
      return out;
    }
  }
  return failf("decode {} body: corrupt data", enc);
}

namespace {

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

void defaultError(ResponseWriter& w, const Error& error) {
  PB_LOG("http: proxy error: {}", error.message());
  writeTextError(w, 502, "Bad Gateway");
}

Headers responseHeaders(const ResponseParser& parser) {
  Headers h;
  for (const auto& field : parser.get()) {
    h.add(std::string(field.name_string()), std::string(field.value()));
  }
  return h;
}

class Exchange {
 public:
  Exchange(Request& r, ResponseWriter& w, const ProxyOptions& o) : r_(r), w_(w), o_(o) {}

  void run() {
    const std::string upgrade = upgradeRequested(r_.headers());
    const bool head = r_.method() == "HEAD";

    Headers out = r_.headers();
    removeHopByHop(out);
    out.remove("Expect");  // we already answered 100-continue to the client ourselves
    out.remove("Content-Length");
    out.set("Host",
            o_.hostHeader.empty() ? joinHostPort(o_.upstreamHost, o_.upstreamPort) : o_.hostHeader);
    if (!upgrade.empty()) {
      out.set("Connection", "Upgrade");
      out.set("Upgrade", upgrade);
    }
    if (o_.forwardedFor) appendForwardedFor(out, r_.remoteIp());
    if (o_.editRequestHeaders) o_.editRequestHeaders(out);

    const auto declared = r_.declaredBodyLength();
    const bool chunkedBody = !declared.has_value();
    if (chunkedBody) {
      out.set("Transfer-Encoding", "chunked");
    } else if (*declared > 0 || r_.method() == "POST" || r_.method() == "PUT" ||
               r_.method() == "PATCH") {
      out.set("Content-Length", std::to_string(*declared));
    }

    std::string target = o_.target;
    if (target.empty()) {
      target = r_.rawPath();
      if (!r_.rawQuery().empty()) target += "?" + r_.rawQuery();
    }

    auto fd = connectWithTimeout(o_.upstreamHost, o_.upstreamPort, o_.connectTimeout);
    if (!fd) return failed(fd.error());
    socket_.assign(fd->get() >= 0 && isV6(fd->get()) ? tcp::v6() : tcp::v4(), fd->get());
    fd->release();

    const std::string requestHead = formatHead(r_.method() + " " + target + " HTTP/1.1", out);
    bool sent = send(requestHead);
    if (sent) sent = sendBody(chunkedBody);
    if (!sent && bodyError_) return failed(*bodyError_);

    // Read the answer even when sending failed: the upstream may have
    // answered early and closed.
    beast::flat_buffer buffer;
    std::optional<ResponseParser> parser;
    for (;;) {
      parser.emplace();
      parser->header_limit(1 << 20);
      parser->body_limit(boost::none);
      if (head) parser->skip(true);
      beast::error_code ec;
      bhttp::read_header(socket_, buffer, *parser, ec);
      if (ec) return failed(Error(fmt::format("read upstream answer: {}", ec.message())));
      const int status = parser->get().result_int();
      if (status == 101 || status >= 200) break;
      // Interim answers (100, 102, 103) are not relayed; wait for the real one.
      if (!parser->is_done()) {
        bhttp::read(socket_, buffer, *parser, ec);
        if (ec && ec != bhttp::error::need_buffer) {
          return failed(Error(fmt::format("read upstream answer: {}", ec.message())));
        }
      }
    }

    const int status = parser->get().result_int();
    if (status == 101) {
      if (upgrade.empty()) return failed(Error("upstream switched protocols unasked"));
      return switchProtocols(*parser, buffer);
    }

    Headers in = responseHeaders(*parser);
    removeHopByHop(in);
    if (o_.editResponseHeaders) o_.editResponseHeaders(in);
    if (o_.rewriteLocation) {
      if (auto location = in.find("Location")) in.set("Location", o_.rewriteLocation(*location));
    }
    const bool hasBody = !head && status != 204 && status != 304;
    if (o_.rewriteHtml && hasBody && isHtml(in.get("Content-Type"))) {
      return relayRewritten(*parser, buffer, std::move(in), status);
    }
    for (const auto& [name, value] : in.fields()) w_.header().add(name, value);
    w_.writeHeader(status);
    if (!hasBody) return;
    std::vector<char> chunk(32768);
    while (!parser->is_done()) {
      auto got = readSome(*parser, buffer, chunk);
      if (!got) return w_.abort();
      if (*got == 0) continue;
      if (!w_.write(std::string_view(chunk.data(), *got)) || !w_.flush()) return w_.abort();
    }
  }

 private:
  static bool isV6(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET6;
  }

  void failed(const Error& error) {
    if (w_.headerWritten()) return w_.abort();
    if (o_.onError) return o_.onError(w_, error);
    defaultError(w_, error);
  }

  bool send(std::string_view data) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  bool sendBody(bool chunked) {
    std::vector<char> chunk(32768);
    for (;;) {
      auto got = r_.readBody(chunk);
      if (!got) {
        bodyError_ = got.error().wrap("read request body");
        return false;
      }
      if (*got == 0) break;
      const std::string_view data(chunk.data(), *got);
      bool ok;
      if (chunked) {
        char size[32];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        ok = send(std::string_view(size, static_cast<size_t>(n))) && send(data) && send("\r\n");
      } else {
        ok = send(data);
      }
      if (!ok) return false;
    }
    return !chunked || send("0\r\n\r\n");
  }

  Result<size_t> readSome(ResponseParser& parser, beast::flat_buffer& buffer,
                          std::vector<char>& chunk) {
    beast::error_code ec;
    const size_t got = readBodyInto(socket_, buffer, parser, std::span<char>(chunk), ec);
    if (ec) return failf("read upstream body: {}", ec.message());
    return got;
  }

  void relayRewritten(ResponseParser& parser, beast::flat_buffer& buffer, Headers in, int status) {
    std::string page;
    std::vector<char> chunk(65536);
    while (!parser.is_done() && page.size() < o_.maxHtmlBytes) {
      auto got = readSome(parser, buffer, chunk);
      if (!got) return failed(got.error());
      page.append(chunk.data(), std::min(*got, o_.maxHtmlBytes - page.size()));
    }
    auto decoded = decodeContent(std::move(page), in.get("Content-Encoding"), o_.maxHtmlBytes);
    if (!decoded) return failed(decoded.error());
    auto rewritten = o_.rewriteHtml(std::move(*decoded));
    if (!rewritten) return failed(rewritten.error());
    in.remove("Content-Encoding");
    in.remove("ETag");
    in.set("Content-Length", std::to_string(rewritten->size()));
    for (const auto& [name, value] : in.fields()) w_.header().add(name, value);
    w_.writeHeader(status);
    (void)w_.write(*rewritten);
  }

  void switchProtocols(ResponseParser& parser, beast::flat_buffer& buffer) {
    auto client = w_.hijack();
    if (!client) return failed(client.error());
    // The 101 goes out as the upstream sent it: Connection and Upgrade are
    // the point of this answer, not hop-by-hop noise.
    Headers switched = responseHeaders(parser);
    if (o_.editResponseHeaders) o_.editResponseHeaders(switched);
    const std::string head = formatHead(statusLine(101), switched);
    const std::string early = beast::buffers_to_string(buffer.data());
    beast::error_code ec;
    UniqueFd upstream(socket_.release(ec));
    if (ec) return;
    const int flags = ::fcntl(upstream.get(), F_GETFL);
    ::fcntl(upstream.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (!writeAllFd(client->fd.get(), head) || !writeAllFd(client->fd.get(), early) ||
        !writeAllFd(upstream.get(), client->pending)) {
      return;
    }
    pumpBothWays(client->fd.get(), upstream.get());
  }

  Request& r_;
  ResponseWriter& w_;
  const ProxyOptions& o_;
  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
  std::optional<Error> bodyError_;
};

}  // namespace

void reverseProxy(Request& r, ResponseWriter& w, const ProxyOptions& options) {
  Exchange(r, w, options).run();
}

}  // namespace pb::http
