#pragma once
// The submission bundle for publishing review: the delivery package, both
// audit reports and MANIFEST.txt, in one zip.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/time_text.hpp"
#include "router/apps/installed_app.hpp"

namespace pb {

inline constexpr const char* kSubmissionManifestName = "MANIFEST.txt";

// The delivery package's file name, ID-ARCH-VERSION.vpk, for the primary
// architecture; a download and the bundle name it alike.
std::string packageFileName(const InstalledApp& app);

struct SubmissionNames {
  std::string package;     // packageFileName
  std::string htmlReport;  // ID-ARCH-audit-report.html
  std::string jsonReport;  // ID-ARCH-audit-report.json
  std::string execTrace;   // ID-ARCH-exec-trace.log
  std::string archive;     // ID-ARCH-VERSION-submission.zip
};
SubmissionNames submissionNames(const InstalledApp& app);

// Both generations of the app's exec trace, oldest first, as one text.
std::string submissionExecTrace(const std::string& traceDir);

// The text of MANIFEST.txt.
std::string submissionManifest(const InstalledApp& app, const std::string& gwid,
                               const std::string& routerVersion, timetext::TimePoint exportedAt);

// The step at which building the archive failed.
enum class ZipStep {
  CreateArchive,  // the archive file cannot be created or opened for writing
  ReadMember,     // a member cannot be read ("read NAME: ...")
  AddMember,      // a member header cannot be added
};

struct ZipFailure {
  ZipStep step;
  std::string message;
};

// Writes `archivePath` (0666 before umask) holding the files of `members`
// from `dir`, in that order, under their bare names, with Deflate.
std::expected<void, ZipFailure> writeSubmissionZip(const std::string& dir,
                                                   const std::vector<std::string>& members,
                                                   const std::string& archivePath);

}  // namespace pb
