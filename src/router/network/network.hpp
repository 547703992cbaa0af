// SPDX-License-Identifier: Apache-2.0
#pragma once
// The private app network: one /24 chosen at start-up, the bridge br-pb with
// NAT, a pool of host numbers 11..254 and one network namespace per app.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/process_runner.hpp"

namespace pb {

inline constexpr const char* kBridgeName = "br-pb";
inline constexpr const char* kAddrPoolScript = "/usr/corvane/script/utils/check_addrpool.lua";
// The host numbers handed out to apps; an app keeps its number while installed.
inline constexpr int kFirstPoolHost = 11;
inline constexpr int kLastPoolHost = 254;
inline constexpr int kPoolHostCount = kLastPoolHost - kFirstPoolHost + 1;

// Lower-cased, every character outside a-z, 0-9 and "-" replaced by "-",
// cut to 12 characters: short enough for namespace and interface names.
std::string sanitizeAppID(std::string_view appID);
bool isCleanAppID(std::string_view appID);
std::string namespaceName(std::string_view appID);
std::string vethBridgeName(std::string_view appID);
std::string vethAppName(std::string_view appID);

struct AppNetwork {
  std::string namespaceName;
  std::string ip;
  int hostNum = 0;
};

class NetworkManager {
 public:
  // Probes for a free 172.18.x.0/24 when `subnet` is empty.
  static Result<std::unique_ptr<NetworkManager>> create(ProcessRunner& runner, std::string subnet,
                                                        const std::vector<int>& usedHosts);

  Status Setup();
  void Teardown();

  Result<AppNetwork> SetupAppNetworkWithIP(const std::string& appID, const std::string& ip);
  Result<AppNetwork> SetupAppNetworkWithHostNum(const std::string& appID);
  void DeleteAppNetwork(const std::string& appID);
  // The networks of all these apps, in one program.
  void DeleteAppNetworks(const std::vector<std::string>& appIDs);
  // SetupAppNetworkWithIP without its first step, for a caller that has just
  // deleted the app's network (DeleteAppNetworks).
  Result<AppNetwork> AddAppNetwork(const std::string& appID, const std::string& ip);
  // True when the app's namespace holds `ip` on its interface and the peer
  // is an isolated, running port of the bridge: what a set-up would make.
  bool AppNetworkInPlace(const std::string& appID, const std::string& ip);

  Result<int> allocateHost();
  void ReleaseHost(int hostNum);
  std::string IPForHost(int hostNum) const;

  const std::string& Subnet() const { return subnet_; }
  const std::string& Gateway() const { return gateway_; }
  const std::string& BridgeIP() const { return brIP_; }
  const std::string& Base() const { return base_; }

 private:
  NetworkManager(ProcessRunner& runner, std::string subnet, const std::vector<int>& usedHosts);

  struct IpStep {
    std::string line;
    const char* context;
  };
  void ignored(std::vector<std::string> argv);
  // One `ip -batch -` that stops at the first failing step; the error carries
  // that step's context and `failed` its index.
  Status checkedBatch(const std::vector<IpStep>& steps, size_t& failed);
  void deleteAppNamespace(const std::string& name);

  ProcessRunner& runner_;
  std::string subnet_;
  std::string gateway_;
  std::string brIP_;
  std::string base_;
  std::mutex hostsMutex_;
  std::set<int> usedHosts_;
};

// Takes the note "Command failed -:N" that `ip -batch` adds after a failing
// line out of `output` and returns that line's index (N - 1).
std::optional<size_t> takeFailedLine(std::string& output);

// The subnet of the bridge as Setup made it (its first address, a /24),
// read from the host; nullopt without a bridge.
std::optional<std::string> bridgeSubnet(ProcessRunner& runner);

struct NetworkRemoval {
  std::vector<std::string> namespaces;
  int rules = 0;
};

// What the router's networks leave on the host, taken away for good when
// the router itself goes: every app namespace, the bridge, and every copy of
// the forwarding rules and, with `subnet` (empty: unknown), of its NAT rule.
// Outcomes do not matter; what went is returned.
NetworkRemoval removeAppNetwork(ProcessRunner& runner, const std::string& subnet);

// Runs the address-pool check for 172.18.50..250.0/24 and returns the first free one.
Result<std::string> probeSubnet(ProcessRunner& runner);

}  // namespace pb
