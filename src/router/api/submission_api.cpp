#include "router/api/submission_api.hpp"

#include <fcntl.h>

#include <cerrno>

#include "common/fs.hpp"
#include "common/fs_tree.hpp"
#include "router/api/audit_api.hpp"
#include "router/audit/exec_trace.hpp"
#include "router/audit/submission.hpp"
#include "router/http/envelope.hpp"
#include "router/http/files.hpp"

namespace pb::api {

namespace {

int answerCode(ZipStep step) {
  switch (step) {
    case ZipStep::CreateArchive:
      return 6;
    case ZipStep::ReadMember:
      return 7;
    case ZipStep::AddMember:
      return 8;
  }
  return 6;
}

void handleExportSubmission(RouterContext& context, http::Request& r, http::ResponseWriter& w) {
  const std::string appID = r.query("app");
  if (appID.empty()) return http::writeJSON(w, 1, "missing app");
  const auto app = context.manager.registry().find(appID);
  if (!app) return http::writeJSON(w, 2, "app not found");

  // Every way out from here, the answer included, leaves no trace behind.
  auto dir = fs::TempDir::create("pb-submission-");
  if (!dir) return http::writeJSON(w, 3, dir.error().message());

  const SubmissionNames names = submissionNames(*app);
  const ReportSources sources = reportSources(context);
  if (auto s = context.manager.ExportToVpk(appID, dir->path() + "/" + names.package); !s) {
    return http::writeJSON(w, 4, "export vpk: " + s.error().message());
  }
  if (auto s = generateAuditReportFiles(sources, appID, dir->path() + "/" + names.htmlReport,
                                        dir->path() + "/" + names.jsonReport);
      !s) {
    return http::writeJSON(w, 5, "audit report: " + s.error().message());
  }
  // Not checked here: a missing file fails as an unreadable member.
  (void)fs::writeFileNoFollow(
      dir->path() + "/" + names.execTrace,
      submissionExecTrace(context.manager.appDir(appID) + "/" + kTraceDirName), 0644);
  (void)fs::writeFileNoFollow(
      dir->path() + "/" + kSubmissionManifestName,
      submissionManifest(*app,
                         currentDeviceReportInfo(sources.gwidSetting, sources.releasePath).gwid,
                         context.settings.version, timetext::now()),
      0644);

  const std::string archivePath = dir->path() + "/" + names.archive;
  if (auto s = writeSubmissionZip(dir->path(),
                                  {names.package, names.htmlReport, names.jsonReport,
                                   names.execTrace, kSubmissionManifestName},
                                  archivePath);
      !s) {
    return http::writeJSON(w, answerCode(s.error().step), s.error().message);
  }
  UniqueFd archive(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive) return http::writeJSON(w, 6, sysError("open " + archivePath, errno).message());
  // The open descriptor keeps the archive readable; removing the directory
  // now means nothing is left behind once the client holds the answer.
  (void)fs::removeAll(dir->path());
  http::serveFile(r, w, archive.get(), names.archive,
                  {.contentType = "application/zip",
                   .contentDisposition = http::attachmentDisposition(names.archive)});
}

}  // namespace

void registerSubmissionRoutes(http::Mux& mux, RouterContext& context) {
  mux.handle("/api/export-submission", [&context](http::Request& r, http::ResponseWriter& w) {
    handleExportSubmission(context, r, w);
  });
}

}  // namespace pb::api
