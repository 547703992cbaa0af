// SPDX-License-Identifier: Apache-2.0
#pragma once
// The submission bundle for publishing review: the delivery package, both
// audit reports and MANIFEST.txt, in one zip.

#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/time_text.hpp"
#include "router/apps/installed_app.hpp"
#include "router/audit/report.hpp"

namespace pb {

inline constexpr const char* kSubmissionManifestName = "MANIFEST.txt";

// The delivery package's file name, ID-ARCH-VERSION.vpk, for the primary
// architecture; a download and the bundle name it alike.
std::string packageFileName(const InstalledApp& app);

struct SubmissionNames {
  std::string package;       // packageFileName
  std::string htmlReport;    // ID-ARCH-audit-report.html
  std::string jsonReport;    // ID-ARCH-audit-report.json
  std::string execTrace;     // ID-ARCH-exec-trace.log
  std::string networkTrace;  // ID-ARCH-network-trace.log
  std::string archive;       // ID-ARCH-VERSION-submission.zip
};
SubmissionNames submissionNames(const InstalledApp& app);

// Both generations of each source's exec trace, oldest first, as one text.
std::string submissionExecTrace(const AppLayout& layout);
// Both generations of the app's network trace, oldest first, as one text.
std::string submissionNetworkTrace(const std::string& traceFile);

// The text of MANIFEST.txt.
std::string submissionManifest(const InstalledApp& app, const std::string& gwid,
                               const std::string& routerVersion, timetext::TimePoint exportedAt);

// The step at which building the bundle failed.
enum class SubmissionStep {
  ExportPackage,  // the delivery package cannot be written ("export vpk: ...")
  AuditReport,    // the audit reports cannot be written ("audit report: ...")
  CreateArchive,  // the archive file cannot be created or opened for writing
  ReadMember,     // a member cannot be read ("read NAME: ...")
  AddMember,      // a member header cannot be added
};

struct SubmissionFailure {
  SubmissionStep step;
  std::string message;
};

// Writes `archivePath` (0666 before umask) holding the files of `members`
// from `dir`, in that order, under their bare names, with Deflate.
std::expected<void, SubmissionFailure> writeSubmissionZip(const std::string& dir,
                                                          const std::vector<std::string>& members,
                                                          const std::string& archivePath);

// Writes the bundle of `app` into `dir` (the package through `exportPackage`,
// both audit reports, the exec trace, MANIFEST.txt) and then the archive of
// them all; the archive's path.
std::expected<std::string, SubmissionFailure> buildSubmissionBundle(
    const ReportSources& sources, const InstalledApp& app, const std::string& dir,
    const std::function<Status(const std::string& path)>& exportPackage);

}  // namespace pb
