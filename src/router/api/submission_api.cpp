// SPDX-License-Identifier: Apache-2.0
#include "router/api/submission_api.hpp"

#include <fcntl.h>

#include <cerrno>

#include "common/fs_tree.hpp"
#include "common/unique_fd.hpp"
#include "router/api/audit_api.hpp"
#include "router/audit/submission.hpp"
#include "router/http/envelope.hpp"
#include "router/http/files.hpp"

namespace pb::api {

namespace {

// Codes 4 to 8 continue the handler's own 1 to 3, so the code alone tells how far the work got.
int answerCode(SubmissionStep step) {
  switch (step) {
    case SubmissionStep::ExportPackage:
      return 4;
    case SubmissionStep::AuditReport:
      return 5;
    case SubmissionStep::CreateArchive:
      return 6;
    case SubmissionStep::ReadMember:
      return 7;
    case SubmissionStep::AddMember:
      return 8;
  }
  // Reached only by a value with no case above, since each case returns; it counts as an archive
  // failure.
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

  const std::string name = submissionNames(*app).archive;
  const auto archivePath = buildSubmissionBundle(
      reportSources(context), *app, dir->path(),
      [&](const std::string& path) { return context.manager.ExportToVpk(appID, path); });
  if (!archivePath) {
    return http::writeJSON(w, answerCode(archivePath.error().step), archivePath.error().message);
  }
  UniqueFd archive(::open(archivePath->c_str(), O_RDONLY | O_CLOEXEC));
  // Shares code 6 with a failure to create the archive.
  if (!archive) return http::writeJSON(w, 6, sysError("open " + *archivePath, errno).message());
  // The open descriptor keeps the archive readable; removing the directory
  // now means nothing is left behind once the client holds the answer.
  (void)fs::removeAll(dir->path());
  http::serveFile(
      r, w, archive.get(), name,
      {.contentType = "application/zip", .contentDisposition = http::attachmentDisposition(name)});
}

}  // namespace

void registerSubmissionRoutes(http::Mux& mux, RouterContext& context) {
  mux.handle("/api/export-submission", [&context](http::Request& r, http::ResponseWriter& w) {
    handleExportSubmission(context, r, w);
  });
}

}  // namespace pb::api
