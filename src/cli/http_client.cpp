// SPDX-License-Identifier: Apache-2.0
#include "cli/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace pb::cli {

namespace {

// Turns each HttpClient request into one blocking libcurl transfer. The public methods build a URL
// and hand perform a small function that sets the method and body; perform makes a fresh handle,
// sets the common options, runs the transfer and returns a reply or a Failure. Requests share
// nothing but the connection given at construction. An HTTP error status such as 404 still comes
// back as a reply, because a Failure here means that the transfer itself did not complete.
struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl may call this many times for one reply, so each piece is appended. Returning another
// number than it was given would abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

int reportProgress(void* callback, curl_off_t, curl_off_t, curl_off_t total, curl_off_t sent) {
  (*static_cast<UploadProgress*>(callback))(static_cast<uint64_t>(sent),
                                            static_cast<uint64_t>(total));
  return 0;
}

// Percent-encodes one query key or value, so that an & or = inside it cannot split the query. The
// buffer belongs to libcurl and is freed after the copy; a failed encoding gives an empty string.
std::string escaped(CURL* curl, const std::string& text) {
  char* raw = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  std::string result = raw ? raw : "";
  curl_free(raw);
  return result;
}

// Picks out the errors that end as Unreachable; the rest, such as a malformed URL, are reported as
// Refused.
bool isUnreachable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// One request: `prepare` sets what differs between methods.
Outcome<HttpReply> perform(const Connection& connection, const std::string& url,
                           const RequestOptions& options,
                           const std::function<void(CURL*)>& prepare) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return unreachable("http client: cannot initialise libcurl");
  HttpReply reply;
  char errorText[CURL_ERROR_SIZE] = {};
  UploadProgress progress = options.progress;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl.get(), CURLOPT_USERNAME, connection.user.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, connection.password.c_str());
  // The environment's proxy settings are meant for the outside world, not
  // for a router on this machine or its network.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  // libcurl keeps progress reports off by default, so setting the callback without clearing
  // NOPROGRESS would have no effect.
  if (progress) {
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, reportProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &progress);
  }
  // Runs after the common options, so a method can override them.
  prepare(curl.get());
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    const std::string cause = errorText[0] ? errorText : curl_easy_strerror(code);
    const std::string message = fmt::format("{}: {}", connection.url, cause);
    if (isUnreachable(code)) return unreachable("router unreachable: " + message);
    return refused("request failed: " + message);
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  // The string belongs to the handle, so it is copied before the handle goes; it stays null when
  // the reply has no Content-Type.
  char* type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
  if (type) reply.contentType = type;
  return reply;
}

}  // namespace

// Query is a sorted map, so {b: 1, a: "x y"} on /p gives /p?a=x%20y&b=1. The path is appended as
// it stands, so the caller must have escaped it.
std::string HttpClient::url(const std::string& path, const Query& query) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::string result = connection_.url + path;
  char separator = '?';
  for (const auto& [key, value] : query) {
    result += separator + escaped(curl.get(), key) + "=" + escaped(curl.get(), value);
    separator = '&';
  }
  return result;
}

Outcome<HttpReply> HttpClient::get(const std::string& path, const Query& query,
                                   const RequestOptions& options) const {
  return perform(connection_, url(path, query), options,
                 [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); });
}

Outcome<HttpReply> HttpClient::post(const std::string& path, const Query& query,
                                    const RequestOptions& options) const {
  return perform(connection_, url(path, query), options, [](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  });
}

Outcome<HttpReply> HttpClient::postJson(const std::string& path, const Query& query,
                                        const std::string& json,
                                        const RequestOptions& options) const {
  // libcurl copies neither this list nor the JSON text, so both must live until perform returns.
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  return perform(connection_, url(path, query), options, [&](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
  });
}

Outcome<HttpReply> HttpClient::postFile(const std::string& path, const std::string& field,
                                        const std::string& filePath, const RequestOptions& options,
                                        const std::string& uploadName) const {
  // Declared out here because the form needs perform's handle to be created, yet libcurl still
  // reads it after the preparing function has returned.
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  return perform(connection_, url(path), options, [&](CURL* curl) {
    mime.reset(curl_mime_init(curl));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, field.c_str());
    curl_mime_filedata(part, filePath.c_str());
    // curl_mime_filedata sets the file name from the path, so the override has to follow it.
    if (!uploadName.empty()) curl_mime_filename(part, uploadName.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
  });
}

Outcome<HttpReply> HttpClient::getOnPort(int port, const std::string& pathAndQuery,
                                         const RequestOptions& options) const {
  // The connection's host with another port: scheme://host[:port] → scheme://host:PORT.
  const auto hostStart = connection_.url.find("://") + 3;
  const auto portColon = connection_.url.rfind(':');
  const std::string base = portColon > hostStart && connection_.url.back() != ']'
                               ? connection_.url.substr(0, portColon)
                               : connection_.url;
  return perform(connection_, fmt::format("{}:{}{}", base, port, pathAndQuery), options,
                 [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); });
}

}  // namespace pb::cli
