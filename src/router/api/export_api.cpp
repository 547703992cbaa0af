#include "router/api/export_api.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fs_tree.hpp"
#include "router/http/envelope.hpp"
#include "router/http/files.hpp"

namespace pb::api {

std::string packageFileName(const InstalledApp& app) {
  return fmt::format("{}-{}-{}.vpk", app.ID, app.PrimaryArch(), app.Version);
}

namespace {

void handleExportApp(RouterContext& context, http::Request& r, http::ResponseWriter& w) {
  const std::string id = r.query("app");
  if (id.empty()) return http::writeJSON(w, 1, "missing app");
  std::string path = fs::tempDir() + "/pb-export-XXXXXX.vpk";
  const int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return http::writeJSON(w, 2, sysError("open " + path, errno).message());
  ::close(fd);
  // The name disappears at once; the open descriptor keeps the data for the answer.
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink{path};
  if (auto s = context.manager.ExportToVpk(id, path); !s) {
    return http::writeJSON(w, 3, s.error().message());
  }
  const auto app = context.manager.registry().find(id);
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
