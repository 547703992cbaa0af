// SPDX-License-Identifier: Apache-2.0
#include "router/audit/submission.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/exec_trace_record.hpp"
#include "common/fs.hpp"
#include "common/network_trace_record.hpp"
#include "common/unique_fd.hpp"

namespace pb {

// Gathers everything a reader of one app's run needs into a directory and packs it as a single
// zip. buildSubmissionBundle drives the work: it exports the package, has both reports written,
// adds the two joined traces and the manifest, and then writeSubmissionZip reads those files back
// by name and archives them. The names come from submissionNames, which keeps the files on disk,
// the manifest text and the member list in step. The first failure that is reported ends the run
// and carries the step it happened in.
std::string packageFileName(const InstalledApp& app) {
  // ID "demo", primary architecture "arm64" and version "1.2.0" give "demo-arm64-1.2.0.vpk".
  return fmt::format("{}-{}-{}.vpk", app.ID, app.PrimaryArch(), app.Version);
}

SubmissionNames submissionNames(const InstalledApp& app) {
  const std::string arch = app.PrimaryArch();
  // The version goes into the package and archive names only, so the reports and traces of two
  // versions for the same id and architecture share their names within one directory.
  return {
      .package = packageFileName(app),
      .htmlReport = fmt::format("{}-{}-audit-report.html", app.ID, arch),
      .jsonReport = fmt::format("{}-{}-audit-report.json", app.ID, arch),
      .execTrace = fmt::format("{}-{}-exec-trace.log", app.ID, arch),
      .networkTrace = fmt::format("{}-{}-network-trace.log", app.ID, arch),
      .archive = fmt::format("{}-{}-{}-submission.zip", app.ID, arch, app.Version),
  };
}

std::string submissionExecTrace(const AppLayout& layout) {
  std::string text;
  // Goes source by source, so the text is not sorted by time across sources: one source's .old and
  // current files come before the next source's.
  for (const std::string_view source : kTraceSources) {
    const std::string traceFile = layout.execTrace(source);
    for (const std::string& path : {traceFile + kExecTraceOldSuffix, traceFile}) {
      // A generation that cannot be read adds nothing, so an app without a trace yields an empty
      // text instead of an error.
      text += fs::readRegularNoFollow(path).value_or("");
    }
  }
  return text;
}

std::string submissionNetworkTrace(const std::string& traceFile) {
  std::string text;
  // The suffixed older file has to come first for the joined text to run from oldest to newest.
  for (const std::string& path : {traceFile + kNetworkTraceOldSuffix, traceFile}) {
    text += fs::readRegularNoFollow(path).value_or("");
  }
  return text;
}

// Takes the export time as an argument instead of reading the clock.
std::string submissionManifest(const InstalledApp& app, const std::string& gwid,
                               const std::string& routerVersion, timetext::TimePoint exportedAt) {
  const std::string arch = app.PrimaryArch();
  // An app that declares no architectures shows its primary one with a note on where it came from;
  // a declared list such as {"arm64", "amd64"} shows as "arm64, amd64".
  const std::string archText = app.Architectures.empty()
                                   ? arch + " (auto-detected from Proofbed host)"
                                   : fmt::format("{}", fmt::join(app.Architectures, ", "));
  const SubmissionNames names = submissionNames(app);
  std::string out;
  // Ends each text with a line feed, the last one included, so the calls below give one manifest
  // line each.
  const auto line = [&out](const std::string& text) {
    out += text;
    out += '\n';
  };
  line("Proofbed Submission Package");
  line(std::string(28, '='));
  // The second place names the app unambiguously: names are free text, ids
  // are what the registry and the file names go by.
  line(fmt::format("Application  : {} ({})", app.Name, app.ID));
  line(fmt::format("Version      : {}", app.Version));
  line(fmt::format("App ID       : {}", app.ID));
  line(fmt::format("Architecture : {}   (primary: {})", archText, arch));
  line(fmt::format("Permissions  : {}", fmt::join(app.FinalPerms, ", ")));
  line(fmt::format("GWID         : {}", gwid));
  line(fmt::format("Host Claim   : {}", app.HasHostClaim ? "true" : "false"));
  line(fmt::format("Exported At  : {}", timetext::utcSeconds(exportedAt)));
  line(fmt::format("Proofbed     : v{}", routerVersion));
  line("");
  line("Contents:");
  line(fmt::format(
      "  {}                       - Proofbed package (primary arch; install to re-import)",
      names.package));
  // This line and the next spell the report names out themselves, so a change to those patterns in
  // submissionNames has to be repeated here.
  line(fmt::format("  {}-{}-audit-report.html  - Human-readable audit report", app.ID, arch));
  line(fmt::format("  {}-{}-audit-report.json  - Structured audit data", app.ID, arch));
  line(fmt::format("  {}        - Exec trace, recorded outside the sandbox", names.execTrace));
  line(fmt::format("  {}     - Network trace: names looked up, connections made",
                   names.networkTrace));
  line("");
  line("Notes:");
  line("  - The .vpk is unsigned. Official re-signing required for appmarket release.");
  line("  - File name follows Corvane appmarket convention: <id>-<arch>-<version>.vpk");
  line(fmt::format("  - Multi-arch packages (declared {}) still need separate .vpk files per arch",
                   archText));
  line("    when officially released; the developer's sandbox only verified one arch.");
  line("  - Audit report lists all command interceptions during sandbox runs.");
  line("  - \"faked\" means the command was blocked but the app saw success (exit 0).");
  line("  - \"blocked\" means the command was hard-blocked (app saw failure).");
  return out;
}

namespace {

struct ArchiveFree {
  // archive_write_free also closes an archive that is still open, so the early returns in
  // writeSubmissionZip need no close of their own.
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string archiveError(struct archive* a) {
  // libarchive returns null when no error text is set, and a std::string must not be built from
  // null.
  const char* text = archive_error_string(a);
  return text ? text : "zip: unknown error";
}

}  // namespace

std::expected<void, SubmissionFailure> writeSubmissionZip(const std::string& dir,
                                                          const std::vector<std::string>& members,
                                                          const std::string& archivePath) {
  // An archive already at this path is emptied here, before any member is read, so a later failure
  // leaves an incomplete file behind.
  UniqueFd file(::open(archivePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file)
    return std::unexpected(SubmissionFailure{SubmissionStep::CreateArchive,
                                             sysError("open " + archivePath, errno).message()});

  // Declared after the descriptor and so destroyed before it: closing the archive can still write,
  // and archive_write_open_fd leaves closing the descriptor to its caller.
  ArchivePtr zip(archive_write_new());
  if (!zip)
    return std::unexpected(SubmissionFailure{SubmissionStep::CreateArchive, "zip: out of memory"});
  // Whole 4096-byte writes, and no padding after the central directory.
  if (archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
      archive_write_set_format_option(zip.get(), "zip", "compression", "deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(zip.get(), 4096) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(zip.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(zip.get(), file.get()) != ARCHIVE_OK) {
    // The error text belongs to the archive handle, so it is copied into the failure before the
    // handle is freed on return.
    return std::unexpected(
        SubmissionFailure{SubmissionStep::CreateArchive, archiveError(zip.get())});
  }

  for (const auto& name : members) {
    // Reads the whole member into memory, because the header written ahead of the data needs its
    // size.
    auto contents = fs::readFile(dir + "/" + name);
    if (!contents) {
      return std::unexpected(SubmissionFailure{SubmissionStep::ReadMember,
                                               "read " + name + ": " + contents.error().message()});
    }
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    // The entry carries the bare name without `dir`, so unpacking does not recreate the directory
    // the bundle was built in.
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // The mode is fixed, whatever the file on disk has.
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(contents->size()));
    // Any result other than ARCHIVE_OK ends the run, libarchive's warnings included.
    if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK) {
      return std::unexpected(SubmissionFailure{SubmissionStep::AddMember, archiveError(zip.get())});
    }
    // A short write shows up as a damaged member; the answer goes out as is.
    (void)archive_write_data(zip.get(), contents->data(), contents->size());
  }
  // Writes the central directory; a failure here is not reported either.
  (void)archive_write_close(zip.get());
  return {};
}

std::expected<std::string, SubmissionFailure> buildSubmissionBundle(
    const ReportSources& sources, const InstalledApp& app, const std::string& dir,
    const std::function<Status(const std::string& path)>& exportPackage) {
  // Nothing written to `dir` is removed here, on success or on failure, so cleaning up is left to
  // the caller.
  const SubmissionNames names = submissionNames(app);
  if (auto s = exportPackage(dir + "/" + names.package); !s) {
    return std::unexpected(
        SubmissionFailure{SubmissionStep::ExportPackage, "export vpk: " + s.error().message()});
  }
  // Both reports must exist before the zip step, which reads them back from `dir` under these same
  // names.
  if (auto s = generateAuditReportFiles(sources, app.ID, dir + "/" + names.htmlReport,
                                        dir + "/" + names.jsonReport);
      !s) {
    return std::unexpected(
        SubmissionFailure{SubmissionStep::AuditReport, "audit report: " + s.error().message()});
  }
  // Not checked here: a missing file fails as an unreadable member.
  (void)fs::writeFileNoFollow(dir + "/" + names.execTrace,
                              submissionExecTrace(sources.registry.layout(app.ID)), 0644);
  (void)fs::writeFileNoFollow(
      dir + "/" + names.networkTrace,
      submissionNetworkTrace(sources.registry.layout(app.ID).networkTrace()), 0644);
  (void)fs::writeFileNoFollow(
      dir + "/" + kSubmissionManifestName,
      submissionManifest(app,
                         currentDeviceReportInfo(sources.gwidSetting, sources.releasePath).gwid,
                         sources.routerVersion, timetext::now()),
      0644);

  const std::string archivePath = dir + "/" + names.archive;
  // The order of this list is the order of the members in the zip. Each file has to be written by
  // now, and the archive itself is not a member.
  if (auto s = writeSubmissionZip(dir,
                                  {names.package, names.htmlReport, names.jsonReport,
                                   names.execTrace, names.networkTrace, kSubmissionManifestName},
                                  archivePath);
      !s) {
    // Passed on unchanged, so the caller can still tell a failed open from an unreadable member or
    // a refused header.
    return std::unexpected(s.error());
  }
  return archivePath;
}

}  // namespace pb
