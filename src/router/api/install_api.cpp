// SPDX-License-Identifier: Apache-2.0
#include "router/api/install_api.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fs.hpp"
#include "common/fs_tree.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "router/api/post_only.hpp"
#include "router/apps/remote_package.hpp"
#include "router/http/envelope.hpp"
#include "router/http/multipart.hpp"

namespace pb::api {

namespace {

// 100 * 1024 * 1024 bytes. The limit is on the request body, so the form's boundaries and part
// headers count too, and the largest package is slightly smaller.
constexpr uint64_t kUploadLimit = 104857600;
constexpr uint64_t kInstallURLBodyLimit = 8192;

bool acceptedUploadName(const std::string& fileName) {
  const std::string lower = text::lowerAscii(fileName);
  const auto dot = lower.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : lower.substr(dot);
  // The extension runs from the last dot, so "tool.tar.gz" yields only ".gz"; the double ending
  // therefore has to be tested on the whole name.
  return extension == ".vpk" || extension == ".cvpkg" || lower.ends_with(".tar.gz");
}

std::string blockedMessage(const std::string& appID) {
  return "应用 '" + appID + "' 在 Proofbed 黑名单中: " + kBlockedReason;
}

// Refuses an app on the blocklist, by the id of the manifest the installer
// uses; `blocked`, when given, names it afterwards.
AppAdmission refuseBlocked(const Blocklist& blocklist, std::string* blocked = nullptr) {
  // The callback holds the blocklist by reference and `blocked` as a plain pointer, so both must
  // outlive its last call.
  return [&blocklist, blocked](const std::string& appID) -> Status {
    if (!blocklist.isAppNameBlocked(appID)) return {};
    if (blocked) *blocked = appID;
    return fail(blockedMessage(appID));
  };
}

// The upload is streamed into a staging file while the form is read, so it is
// never held whole in memory; the checks then apply in their usual order.
void handleInstall(RouterContext& context, http::Request& request, http::ResponseWriter& w) {
  auto form = http::MultipartReader::open(request);
  if (!form) return http::writeJSON(w, 1, "parse form: " + form.error().message());
  std::optional<fs::TempFile> upload;
  std::string fileName;
  uint64_t size = 0;
  Status saved;
  while (true) {
    auto part = form->nextPart();
    if (!part) return http::writeJSON(w, 1, "parse form: " + part.error().message());
    if (!*part) break;
    // Just the first file part named "pkg" is taken; other fields, and a second "pkg", are passed
    // over without an error.
    if ((*part)->name != "pkg" || !(*part)->isFile || upload) continue;
    auto temp = fs::TempFile::create("pb-upload-", ".vpk", context.settings.tempDir());
    if (!temp) return http::writeJSON(w, 3, temp.error().message());
    upload.emplace(std::move(*temp));
    fileName = (*part)->fileName;
    char buffer[1 << 16];
    while (true) {
      auto n = form->read(buffer);
      if (!n) return http::writeJSON(w, 1, "parse form: " + n.error().message());
      if (*n == 0) break;
      size += *n;
      // After a failed write the rest of the form is still read, but nothing more is written. The
      // error waits in `saved`, so a malformed form or an unsupported file name is reported ahead
      // of it.
      if (saved) saved = fs::writeAll(upload->fd(), std::string_view(buffer, *n));
    }
  }
  if (!upload) return http::writeJSON(w, 2, "missing file: http: no such file");
  if (!acceptedUploadName(fileName)) return http::writeJSON(w, 4, "不支持的文件类型；仅接受 .vpk");
  if (!saved) return http::writeJSON(w, 4, "save: " + saved.error().message());
  upload->descriptor().reset();
  PB_LOG("[pb] install {} ({} bytes)", fileName, size);

  std::string blocked;
  auto result = context.manager.Install(upload->path(), refuseBlocked(context.blocklist, &blocked));
  // A refusal comes back from Install as an error like the others; `blocked` being filled in is
  // what tells it apart and selects code 6 instead of 5.
  if (!blocked.empty()) {
    PB_LOG("[pb] ❌ install blocked: {} ({})", blocked, kBlockedReason);
    return http::writeJSON(w, 6, result.error().message());
  }
  if (!result) {
    PB_LOG("[pb] install failed: {}", result.error().message());
    return http::writeJSON(w, 5, result.error().message());
  }
  http::writeJSON(w, 0, "ok", toJson(*result));
}

void handleInstallURL(RouterContext& context, http::Request& request, http::ResponseWriter& w) {
  auto body = request.readAllBody();
  // An unreadable body and malformed JSON both end up as nullopt and get the same answer. A
  // missing or null url passes as empty text and is left to the URL check.
  const auto doc = body ? json::parse(*body) : std::nullopt;
  if (!doc || !doc->is_object()) return http::writeJSON(w, 1, "invalid json");
  const json::Map* urlValue = json::findKey(*doc, "url");
  if (urlValue && !urlValue->is_string() && !urlValue->is_null()) {
    return http::writeJSON(w, 1, "invalid json");
  }
  const std::string url =
      text::trimSpace(urlValue && urlValue->is_string() ? urlValue->get<std::string>() : "");

  auto validated = validateRemotePackageURL(url);
  if (!validated) return http::writeJSON(w, 2, validated.error().message());
  auto temp = fs::TempFile::create("pb-remote-", ".vpk", context.settings.tempDir());
  if (!temp) return http::writeJSON(w, 5, temp.error().message());
  temp->descriptor().reset();
  const DownloadOutcome download = downloadPackage(*validated, temp->path());
  using Kind = DownloadOutcome::Kind;
  switch (download.kind) {
    case Kind::RequestFailed:
    case Kind::BadStatus:
      return http::writeJSON(w, 3, download.message);
    case Kind::TooLarge:
    case Kind::WriteFailed:
      return http::writeJSON(w, 4, download.message);
    case Kind::FileFailed:
      return http::writeJSON(w, 5, download.message);
    case Kind::Ok:
      break;
  }
  auto result = context.manager.Install(temp->path(), refuseBlocked(context.blocklist));
  if (!result) return http::writeJSON(w, 6, result.error().message());
  // The part after the last slash, for the log: "/files/demo.vpk" gives "demo.vpk". Without a
  // slash, npos + 1 wraps to 0 and the whole path is taken.
  const std::string name = validated->path.substr(validated->path.rfind('/') + 1);
  PB_LOG("[pb] remote install {} complete", name);
  json::Ordered data;
  data["app"] = toJson(*result);
  data["bytes"] = download.bytes;
  data["source"] = validated->url;
  http::writeJSON(w, 0, "ok", data);
}

}  // namespace

void registerInstallRoutes(http::Mux& mux, RouterContext& context) {
  mux.handle("/api/install", postOnly([&context](http::Request& r, http::ResponseWriter& w) {
               handleInstall(context, r, w);
             }),
             {.bodyLimit = kUploadLimit});
  mux.handle("/api/install-url", postOnly([&context](http::Request& r, http::ResponseWriter& w) {
               handleInstallURL(context, r, w);
             }),
             {.bodyLimit = kInstallURLBodyLimit});
}

}  // namespace pb::api
