// SPDX-License-Identifier: Apache-2.0
#pragma once
// The router's settings: read once from the environment at start-up (an empty
// value counts as unset) and read-only afterwards.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pb {

// The ports first to last; empty when last < first.
struct PortRange {
  int first = 0;
  int last = -1;
  bool empty() const { return last < first; }
  bool operator==(const PortRange&) const = default;
};

struct Settings {
  std::string programPath;  // the first command-line word, as invoked
  std::string version;
  std::string port;
  // The shared app page port: links to /web/<id>/ and the pages of apps
  // without a port of their own (PB_WEB_PORT, default the panel port + 1).
  std::string webPort;
  // The ports of the apps' own origins, one per app (PB_APP_PORTS
  // "FIRST-LAST", default the 244 ports after webPort).
  PortRange appPorts;
  std::string user;
  std::string password;
  std::string dataDir;
  std::string ttydBin;  // empty: the debug terminal is disabled
  std::string subnet;
  std::string gwid;
  std::string hostIP;
  // PB_DNS_UPSTREAM: where the apps' DNS server asks; unset: the host's resolvers.
  std::string dnsUpstream;
  bool disableBlocklist = false;
  std::string blocklistURL;
  // The HTTP server's guards against idle and slow clients.
  std::chrono::milliseconds httpHeadTimeout{20'000};
  std::chrono::milliseconds httpIdleTimeout{60'000};
  std::chrono::milliseconds httpBodyTimeout{30'000};
  // How long a proxied app may take to begin its answer.
  std::chrono::milliseconds httpAnswerTimeout{60'000};
  uint32_t httpMaxConnections = 10'000;
  uint32_t httpMaxConnectionsPerAddress = 1'000;
  // PB_TERM_DETACH_TIMEOUT: how long a debug terminal's shell waits for its
  // browser to come back; unset leaves it to the terminal server (30 min).
  std::optional<std::chrono::milliseconds> termDetachTimeout;

  std::string keysDir() const { return dataDir + "/keys"; }
  std::string appsDir() const { return dataDir + "/apps"; }
  std::string rootfsDir() const { return dataDir + "/rootfs"; }
  // Uploads and extraction trees: emptied at every start, so what an install
  // cut short by a crash left there never piles up.
  std::string tempDir() const { return dataDir + "/tmp"; }
};

using EnvLookup = std::function<std::string(const char* name)>;

// The process environment, with unset reading as empty.
std::string processEnv(const char* name);

// Without PB_VERSION: manifest.json three directories above the program
// (/x/.pkg/app/bin/pb-router → /x/.pkg/manifest.json), else "unknown".
std::string lookupVersion(const std::string& programPath);

// Without PB_TTYD_BIN: the first existing non-directory among the known places.
std::string findTtyd(const std::string& programPath, const std::string& dataDir);

// The panel port + 1 as text; "" when the panel port is not a number below 65535.
std::string nextPort(const std::string& port);

// A port number 1..65535 written in decimal; nullopt for anything else.
std::optional<int> portNumber(std::string_view text);

// "7602-7845": two port numbers, the first not above the last; nullopt otherwise.
std::optional<PortRange> parsePortRange(std::string_view text);

// `count` ports from the one after `port`, cut at 65535; empty when `port`
// is not a port number.
PortRange portsAfter(const std::string& port, int count);

Settings loadSettings(const std::string& programPath, const EnvLookup& env = processEnv);

}  // namespace pb
