// SPDX-License-Identifier: Apache-2.0
#include "router/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "common/fs.hpp"
#include "common/json_wire.hpp"
#include "common/log.hpp"
#include "router/apps/blocklist.hpp"
#include "router/network/network.hpp"

namespace pb {

namespace {

std::string orDefault(std::string value, const char* fallback) {
  return value.empty() ? fallback : value;
}

// The parent of a path written as invoked, without touching the file system:
// "pb-router" → ".", "/x/bin/pb-router" → "/x/bin", "/" → "/".
std::string parentOf(const std::string& path) {
  std::filesystem::path p(path);
  // Normalising works on the text alone: "/x/bin/../pb-router" gives "/x", and links are not
  // resolved.
  std::filesystem::path parent = p.lexically_normal().parent_path();
  // A bare name has no parent part. Since "." again gives ".", repeated calls on a relative name
  // settle there instead of failing.
  if (parent.empty()) return ".";
  std::string text = parent.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool existsAndNotDirectory(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a file counts and a dangling one does not.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A positive number of seconds, fractions allowed ("0.5"); anything else
// keeps FALLBACK, with a warning when something was set.
std::chrono::milliseconds secondsOr(const std::string& value, const char* name,
                                    std::chrono::milliseconds fallback) {
  if (value.empty()) return fallback;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // `!(seconds > 0)` also refuses NaN, which `seconds <= 0` would let through. The upper bound
  // refuses infinity and keeps the conversion to int64_t below in range. The `end` check refuses
  // trailing text such as "5s".
  if (ec != std::errc() || end != value.data() + value.size() || !(seconds > 0) || seconds > 1e6) {
    PB_LOG("warning: {}={:?} is not a number of seconds; using {} ms", name, value,
           fallback.count());
    return fallback;
  }
  // Fractions of a millisecond are cut off: "1.2345" gives 1234 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

uint32_t countOr(const std::string& value, const char* name, uint32_t fallback) {
  if (value.empty()) return fallback;
  uint32_t count = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
  // Parsing into an unsigned type refuses "-1", and a value above 4294967295 is reported as out of
  // range instead of wrapping.
  if (ec != std::errc() || end != value.data() + value.size() || count == 0) {
    PB_LOG("warning: {}={:?} is not a positive count; using {}", name, value, fallback);
    return fallback;
  }
  return count;
}

}  // namespace

std::optional<int> portNumber(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: from_chars skips no leading space and accepts no plus sign, so
  // " 80", "+80" and "80a" are all refused.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return value;
}

std::string processEnv(const char* name) {
  const char* value = std::getenv(name);
  // The null check is needed because a std::string must not be built from a null pointer.
  return value ? value : "";
}

std::string lookupVersion(const std::string& programPath) {
  // Each call drops one path component. Started as plain "pb-router", all three calls give "." and
  // the manifest is looked for in the working directory.
  const std::string root = parentOf(parentOf(parentOf(programPath)));
  const auto text = fs::readFile(root + "/manifest.json");
  // A manifest that is missing, malformed or without a usable version ends in "unknown", so
  // start-up never depends on it.
  if (!text) return "unknown";
  const auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return "unknown";
  const auto it = doc->find("version");
  if (it == doc->end() || !it->is_string() || it->get<std::string>().empty()) return "unknown";
  return it->get<std::string>();
}

std::string findTtyd(const std::string& programPath, const std::string& dataDir) {
  // The order is the precedence: a copy beside the program wins over those found through the data
  // directory, and the fixed path comes last.
  const std::string candidates[] = {
      parentOf(programPath) + "/ttyd",
      dataDir + "/bin/ttyd",
      parentOf(dataDir) + "/bin/ttyd",
      "/etc/log/apps/proofbed/.pkg/app/bin/ttyd",
  };
  for (const auto& candidate : candidates) {
    if (existsAndNotDirectory(candidate)) return candidate;
  }
  return "";
}

std::string nextPort(const std::string& port) {
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // 65534 is the highest port with a successor; 65535 gives "". Unlike portNumber, 0 is accepted
  // here and gives "1".
  if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value >= 65535) {
    return "";
  }
  return std::to_string(value + 1);
}

std::optional<PortRange> parsePortRange(std::string_view text) {
  // Splitting at the first dash leaves any further one in the second half, where portNumber
  // refuses it: "7602-7845-1" fails on "7845-1".
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = portNumber(text.substr(0, dash));
  const auto last = portNumber(text.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  return PortRange{*first, *last};
}

PortRange portsAfter(const std::string& port, int count) {
  const auto base = portNumber(port);
  // The default PortRange, 0 to -1, is the empty range.
  if (!base || *base == 65535 || count < 1) return {};
  // Both ends are inclusive: 244 ports after 7601 are 7602 to 7845, while after 65500 only 65501
  // to 65535 remain.
  return {*base + 1, std::min(*base + count, 65535)};
}

Settings loadSettings(const std::string& programPath, const EnvLookup& env) {
  Settings s;
  s.programPath = programPath;
  s.version = env("PB_VERSION");
  if (s.version.empty()) s.version = lookupVersion(programPath);
  s.port = orDefault(env("PB_PORT"), "7600");
  s.webPort = env("PB_WEB_PORT");
  // Each port default builds on the one before, so this order must stay: panel 7600 gives web port
  // 7601, which gives app ports from 7602.
  if (s.webPort.empty()) s.webPort = nextPort(s.port);
  // A web port that is empty or not a number leaves this range empty unless PB_APP_PORTS supplies
  // one.
  s.appPorts = portsAfter(s.webPort, kPoolHostCount);
  if (const std::string ports = env("PB_APP_PORTS"); !ports.empty()) {
    if (const auto range = parsePortRange(ports)) {
      s.appPorts = *range;
    } else {
      PB_LOG("warning: PB_APP_PORTS={:?} is not a range of ports like 7602-7845; using {}-{}",
             ports, s.appPorts.first, s.appPorts.last);
    }
  }
  s.user = orDefault(env("PB_USER"), "admin");
  s.password = env("PB_PASS");
  s.dataDir = orDefault(env("PB_DATA_DIR"), "/etc/log/apps/proofbed");
  s.ttydBin = env("PB_TTYD_BIN");
  // The search uses s.dataDir, so it has to come after that is set.
  if (s.ttydBin.empty()) s.ttydBin = findTtyd(programPath, s.dataDir);
  s.subnet = env("PB_SUBNET");
  s.gwid = env("PB_GWID");
  s.dnsUpstream = env("PB_DNS_UPSTREAM");
  s.hostIP = orDefault(env("HOST_IP"), "127.0.0.1");
  // Only the exact text "1" disables the blocklist; "true" or "yes" leaves it on.
  s.disableBlocklist = env("PB_DISABLE_BLOCKLIST") == "1";
  s.blocklistURL = orDefault(env("PB_BLOCKLIST_URL"), kDefaultBlocklistURL);
  // The member's own initial value is passed as the fallback, so the defaults of these limits live
  // only in Settings.
  s.httpHeadTimeout =
      secondsOr(env("PB_HTTP_HEAD_TIMEOUT"), "PB_HTTP_HEAD_TIMEOUT", s.httpHeadTimeout);
  s.httpIdleTimeout =
      secondsOr(env("PB_HTTP_IDLE_TIMEOUT"), "PB_HTTP_IDLE_TIMEOUT", s.httpIdleTimeout);
  s.httpBodyTimeout =
      secondsOr(env("PB_HTTP_BODY_TIMEOUT"), "PB_HTTP_BODY_TIMEOUT", s.httpBodyTimeout);
  s.httpAnswerTimeout =
      secondsOr(env("PB_HTTP_ANSWER_TIMEOUT"), "PB_HTTP_ANSWER_TIMEOUT", s.httpAnswerTimeout);
  s.httpMaxConnections =
      countOr(env("PB_HTTP_MAX_CONNECTIONS"), "PB_HTTP_MAX_CONNECTIONS", s.httpMaxConnections);
  s.httpMaxConnectionsPerAddress =
      countOr(env("PB_HTTP_MAX_CONNECTIONS_PER_ADDRESS"), "PB_HTTP_MAX_CONNECTIONS_PER_ADDRESS",
              s.httpMaxConnectionsPerAddress);
  // Checked here because an unset variable must leave the optional empty, while a set but invalid
  // one becomes an explicit 30 minutes (1,800,000 ms).
  if (const std::string detach = env("PB_TERM_DETACH_TIMEOUT"); !detach.empty()) {
    s.termDetachTimeout =
        secondsOr(detach, "PB_TERM_DETACH_TIMEOUT", std::chrono::milliseconds(30 * 60 * 1000));
  }
  return s;
}

}  // namespace pb
