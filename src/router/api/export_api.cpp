// SPDX-License-Identifier: Apache-2.0
#include "router/api/export_api.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fs_tree.hpp"
#include "router/audit/submission.hpp"
#include "router/http/envelope.hpp"
#include "router/http/files.hpp"

namespace pb::api {

namespace {

void handleExportApp(RouterContext& context, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.query("app");
  if (id.empty()) return http::writeJSON(w, 1, "missing app");
  // The name goes with the answer; the descriptor opened below keeps the data.
  auto temp = fs::TempFile::create("pb-export-", ".vpk");
  if (!temp) return http::writeJSON(w, 2, temp.error().message());
  const std::string& path = temp->path();
  if (auto s = context.manager.ExportToVpk(id, path); !s) {
    return http::writeJSON(w, 3, s.error().message());
  }
  const auto app = context.manager.registry().find(id);
  // If the app is no longer in the registry after the export, the name falls back to the requested
  // id, so "demo" is sent as "demo.vpk".
  const std::string name = app ? packageFileName(*app) : id + ".vpk";
  UniqueFd package(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!package) return http::writeJSON(w, 3, sysError("open " + path, errno).message());
  http::serveFile(
      r, w, package.get(), name,
      {.contentType = "application/gzip", .contentDisposition = http::attachmentDisposition(name)});
}

}  // namespace

void registerExportRoutes(http::Mux& mux, RouterContext& context) {
  mux.handle("/api/export", [&context](http::Request& r, http::ResponseWriter& w) {
    handleExportApp(context, r, w);
  });
}

}  // namespace pb::api
