// SPDX-License-Identifier: Apache-2.0
#include "cli/review_options.hpp"

#include <fmt/ranges.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/arguments.hpp"
#include "common/error.hpp"

namespace pb::cli {

namespace {

namespace fsys = std::filesystem;

// Turns the words of a review command into a complete ReviewOptions or a usage error.
// parseReviewOptions reads the values first, then the terminal script, and then searches for the
// router, root file system, keys and firmware, each from its option or from a list of usual
// places. Checking stops at the first mistake reported, and the file paths it finds are absolute.
// The caller passes in the program's directory, normally from ownProgramDir, so that a build tree
// can be used without installing.
constexpr const char* kInstalledLib = "/usr/lib/proofbed";
constexpr const char* kInstalledKeys = "/etc/log/apps/proofbed/keys";
constexpr int kMaxSeconds = 24 * 3600;

// The first candidate that exists.
std::string firstExisting(const std::vector<std::string>& candidates) {
  // Order is priority. A path that cannot be examined counts as missing, and an empty result means
  // that none exists. Normalising is purely textual: /src/build/bin/../rootfs becomes
  // /src/build/rootfs.
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!path.empty() && fsys::exists(path, ec)) return fsys::absolute(path, ec).lexically_normal();
  }
  return "";
}

// The default is returned without a range check, which lets the level be -1, "not given", although
// 0 to 2 is all a user may type.
Outcome<int> number(const Arguments& args, const char* name, int low, int high, int otherwise) {
  const auto text = args.value(name);
  if (!text) return otherwise;
  try {
    size_t used = 0;
    const int value = std::stoi(*text, &used);
    // stoi stops at the first character that is no digit: "12abc" gives 12 with used at 2 of 5,
    // and is refused here. Text without a number, or one too large for int, throws and ends in the
    // same usage error.
    if (used == text->size() && value >= low && value <= high) return value;
  } catch (const std::exception&) {
  }
  return usageError(fmt::format("--{} must be a number from {} to {}", name, low, high));
}

// Gives a relative name, so the directory lands in the current one: /tmp/app.tar.gz becomes
// review-app. At most one suffix is cut, so app.vpk.tar.gz becomes review-app.vpk.
std::string defaultOutputDir(const std::string& package) {
  std::string stem = fsys::path(package).filename();
  for (const char* suffix : {".vpk", ".cvpkg", ".tar.gz"}) {
    if (stem.ends_with(suffix)) {
      stem.resize(stem.size() - std::string_view(suffix).size());
      break;
    }
  }
  return "review-" + stem;
}

}  // namespace

// The kernel's link names the running binary however it was started, unlike argv[0]. If it cannot
// be read, the result is empty.
std::string ownProgramDir() {
  std::error_code ec;
  return fsys::read_symlink("/proc/self/exe", ec).parent_path();
}

Outcome<ReviewOptions> parseReviewOptions(const std::vector<std::string>& words,
                                          const std::string& programDir) {
  auto args = Arguments::parse(words, {{"output", 'o', true},
                                       {"level", 0, true},
                                       {"seconds", 0, true},
                                       {"get", 0, true, true},
                                       {"terminal-script", 0, true},
                                       {"router", 0, true},
                                       {"rootfs", 0, true},
                                       {"keys", 0, true},
                                       {"firmware", 0, true},
                                       {"uplink", 0, true},
                                       {"uplink-address", 0, true},
                                       {"uplink-gateway", 0, true}});
  if (!args) return std::unexpected(args.error());
  if (args->positional().size() != 1) return usageError("review takes one package");
  ReviewOptions o;
  o.package = args->positional()[0];
  if (::access(o.package.c_str(), R_OK) != 0) {
    return usageError(fmt::format("{}: {}", o.package, errnoText(errno)));
  }
  o.outputDir = args->value("output").value_or(defaultOutputDir(o.package));
  auto level = number(*args, "level", 0, 2, -1);
  auto seconds = number(*args, "seconds", 0, kMaxSeconds, 60);
  if (!level) return std::unexpected(level.error());
  if (!seconds) return std::unexpected(seconds.error());
  o.level = *level;
  o.seconds = *seconds;
  // A repeated --get adds a path each time, kept in the order that values returns.
  for (const auto& path : args->values("get")) {
    if (!path.starts_with("/")) return usageError("--get takes a path starting with /: " + path);
    o.gets.push_back(path);
  }
  o.terminalScript = args->value("terminal-script").value_or("");
  if (!o.terminalScript.empty()) {
    std::ifstream script(o.terminalScript);
    if (!script) return usageError(fmt::format("{}: {}", o.terminalScript, errnoText(errno)));
    // Lines are stored without their newline; a last line that lacks one is still kept, and empty
    // lines count.
    for (std::string line; std::getline(script, line);) o.terminalLines.push_back(line);
  }

  // A build tree: build/bin/proofbed beside build/bin/pb-router, build/rootfs,
  // and the checkout's firmware/ above it.
  const std::string lib = kInstalledLib;
  auto locate = [&](const char* option, std::vector<std::string> candidates,
                    const char* what) -> Outcome<std::string> {
    // A given option replaces the whole list, so a mistyped path is an error and never falls back
    // to another place unnoticed.
    if (auto given = args->value(option)) candidates = {*given};
    std::string found = firstExisting(candidates);
    if (found.empty()) {
      return usageError(fmt::format("no {} found (looked at {}); give --{}", what,
                                    fmt::join(candidates, ", "), option));
    }
    return found;
  };
  // The program's own neighbour comes first, so a build tree uses its own router even on a machine
  // with the package installed.
  auto router =
      locate("router", {programDir + "/pb-router", lib + "/router/bin/pb-router"}, "pb-router");
  auto rootfs =
      locate("rootfs", {programDir + "/../rootfs", lib + "/rootfs"}, "base root file system");
  // Here the installed place comes first, and the build tree's keys serve only when it does not
  // exist.
  auto keys =
      locate("keys", {kInstalledKeys, programDir + "/../review-keys/keys"}, "keys directory");
  // With the program in /src/build/bin, the first candidate is /src/firmware.
  auto firmware =
      locate("firmware", {programDir + "/../../firmware", lib + "/firmware"}, "firmware stand-ins");
  // All four searches have run by now; the first failure in this order is the one reported.
  for (auto* found : {&router, &rootfs, &keys, &firmware}) {
    if (!*found) return std::unexpected(found->error());
  }
  o.routerProgram = *router;
  o.rootfs = *rootfs;
  o.keysDir = *keys;
  o.firmwareDir = *firmware;

  // Address and gateway may each be left out and are then empty, but without an interface to apply
  // to they are refused instead of being ignored.
  if (auto uplink = args->value("uplink")) {
    o.uplink = Uplink{*uplink, args->value("uplink-address").value_or(""),
                      args->value("uplink-gateway").value_or("")};
  } else if (args->has("uplink-address") || args->has("uplink-gateway")) {
    return usageError("--uplink-address and --uplink-gateway need --uplink");
  }
  return o;
}

}  // namespace pb::cli
