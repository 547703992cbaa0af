// SPDX-License-Identifier: Apache-2.0
#include "router/network/network.hpp"

#include <charconv>

#include "common/log.hpp"
#include "common/text.hpp"

namespace pb {

namespace {
constexpr size_t kSanitizedLength = 12;

// The only non-ASCII characters whose simple lower-case form is an ASCII
// letter: the Kelvin sign and the dotted capital I.
char lowerToAscii(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  if (cp < 0x80) return static_cast<char>(cp);
  if (cp == 0x212A) return 'k';
  if (cp == 0x0130) return 'i';
  return '\0';
}
}  // namespace

std::optional<size_t> takeFailedLine(std::string& output) {
  static constexpr std::string_view kNote = "Command failed -:";
  const size_t at = output.rfind(kNote);
  if (at == std::string::npos || (at > 0 && output[at - 1] != '\n')) return std::nullopt;
  size_t end = output.find('\n', at);
  if (end == std::string::npos) end = output.size();
  const char* first = output.data() + at + kNote.size();
  const char* last = output.data() + end;
  size_t line = 0;
  const auto [ptr, ec] = std::from_chars(first, last, line);
  if (ec != std::errc() || ptr != last || line == 0) return std::nullopt;
  output.erase(at, end == output.size() ? end - at : end - at + 1);
  return line - 1;
}

std::string sanitizeAppID(std::string_view appID) {
  std::string out;
  for (size_t i = 0; i < appID.size() && out.size() < kSanitizedLength;) {
    char32_t cp = 0;
    const size_t len = text::decodeUtf8(appID, i, cp);
    const char c = len == 0 ? '\0' : lowerToAscii(cp);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '-';
    i += len == 0 ? 1 : len;
  }
  return out;
}

bool isCleanAppID(std::string_view appID) { return sanitizeAppID(appID) == appID; }

std::string namespaceName(std::string_view appID) { return "app-" + sanitizeAppID(appID); }

std::string vethBridgeName(std::string_view appID) {
  return ("v" + sanitizeAppID(appID) + "b").substr(0, 15);
}

std::string vethAppName(std::string_view appID) {
  return ("v" + sanitizeAppID(appID) + "a").substr(0, 15);
}

Result<std::string> probeSubnet(ProcessRunner& runner) {
  for (int octet = 50; octet <= 250; ++octet) {
    const std::string candidate = fmt::format("172.18.{}.0/24", octet);
    if (runner.run({.argv = {"luajit", kAddrPoolScript, candidate}}).status) return candidate;
  }
  return failf("172.18.{}-{} 范围内未找到可用网段", 50, 250);
}

Result<std::unique_ptr<NetworkManager>> NetworkManager::create(ProcessRunner& runner,
                                                               std::string subnet,
                                                               const std::vector<int>& usedHosts) {
  if (subnet.empty()) {
    // The bridge a previous run of this router left behind holds the subnet
    // it chose; counted as "in use" it would push every restart after a
    // crash onto another subnet. Setup removes it anyway.
    (void)runner.run({.argv = {"ip", "link", "del", kBridgeName}, .capture = Capture::Combined});
    auto probed = probeSubnet(runner);
    if (!probed) return std::unexpected(probed.error());
    subnet = *probed;
  }
  const auto slash = subnet.find('/');
  if (slash == std::string::npos || subnet.find('/', slash + 1) != std::string::npos) {
    return failf("invalid subnet: {}", subnet);
  }
  return std::unique_ptr<NetworkManager>(new NetworkManager(runner, std::move(subnet), usedHosts));
}

NetworkManager::NetworkManager(ProcessRunner& runner, std::string subnet,
                               const std::vector<int>& usedHosts)
    : runner_(runner), subnet_(std::move(subnet)) {
  base_ = subnet_.substr(0, subnet_.find('/'));
  if (base_.ends_with(".0")) base_.resize(base_.size() - 2);
  gateway_ = base_ + ".1";
  brIP_ = base_ + ".2";
  for (const int host : usedHosts) {
    if (host >= kFirstPoolHost && host <= kLastPoolHost) usedHosts_.insert(host);
  }
}

void NetworkManager::ignored(std::vector<std::string> argv) {
  (void)runner_.run({.argv = std::move(argv), .capture = Capture::Combined});
}

namespace {

// One of the rules Setup adds to the host's tables.
struct HostRule {
  std::vector<std::string> table;  // empty: the filter table
  std::string chain;
  std::vector<std::string> match;

  Command command(const char* action) const {
    std::vector<std::string> argv{"iptables"};
    argv.insert(argv.end(), table.begin(), table.end());
    argv.insert(argv.end(), {action, chain});
    argv.insert(argv.end(), match.begin(), match.end());
    return {.argv = std::move(argv), .capture = Capture::Combined};
  }
};

HostRule natRule(const std::string& subnet) {
  return {{"-t", "nat"}, "POSTROUTING", {"-s", subnet, "-j", "MASQUERADE"}};
}

const HostRule kForwardFromBridge{{}, "FORWARD", {"-i", kBridgeName, "-j", "ACCEPT"}};
const HostRule kForwardToBridge{{}, "FORWARD", {"-o", kBridgeName, "-j", "ACCEPT"}};

// Nothing tears the rules down when the router is killed, so the next start
// finds them still in place: appending again would pile up copies.
Outcome appendRuleOnce(ProcessRunner& runner, const HostRule& rule) {
  if (Outcome present = runner.run(rule.command("-C")); present.status) return present;
  return runner.run(rule.command("-A"));
}

}  // namespace

Status NetworkManager::Setup() {
  ignored({"ip", "link", "del", kBridgeName});
  // The bridge in one program. Its second address comes last: without it
  // the gateway address serves, so its failure alone is no error.
  const std::string bridge = kBridgeName;
  const std::vector<IpStep> steps = {
      {"link add " + bridge + " type bridge", "create bridge"},
      {"addr add " + gateway_ + "/24 dev " + bridge, "assign IP"},
      {"link set " + bridge + " up", "up bridge"},
      {"addr add " + brIP_ + "/24 dev " + bridge, "add bridge alias"},
  };
  size_t failed = 0;
  if (auto s = checkedBatch(steps, failed); !s) {
    if (failed != steps.size() - 1) return s;
    brIP_ = gateway_;
    PB_LOG("[pb] warn: cannot add brIP alias, fallback to gateway {}", gateway_);
  }
  if (const Outcome nat = appendRuleOnce(runner_, natRule(subnet_)); !nat.status) {
    return std::unexpected(withOutput(nat).wrap("NAT"));
  }
  (void)appendRuleOnce(runner_, kForwardFromBridge);
  (void)appendRuleOnce(runner_, kForwardToBridge);
  return {};
}

namespace {
// Every namespace on the host whose name begins with "app-", whoever made it.
std::set<std::string> listAppNamespaces(ProcessRunner& runner) {
  std::set<std::string> names;
  const Outcome outcome = runner.run({.argv = {"ip", "netns", "list"}, .capture = Capture::Stdout});
  if (!outcome.status) return names;
  size_t start = 0;
  const std::string& text = outcome.output;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    const auto first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos) {
      line.remove_prefix(first);
      if (line.starts_with("app-")) names.emplace(line.substr(0, line.find_first_of(" \t\r")));
    }
    start = end + 1;
  }
  return names;
}

// One `ip OPTIONS -force -batch -`: every line is tried, failures do not matter.
void ignoredBatch(ProcessRunner& runner, std::vector<std::string> options,
                  const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  options.insert(options.begin(), "ip");
  options.insert(options.end(), {"-force", "-batch", "-"});
  (void)runner.run({.argv = std::move(options), .capture = Capture::Combined, .input = input});
}

// The ip batch lines that remove app namespaces and the bridge ends of their
// veth pairs (a pair whose app end never reached its namespace outlives
// it), every namespace first: the kernel then frees their devices together,
// in one pass, where deleting each pair on its own waits once per pair.
std::vector<std::string> namespaceRemoval(const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  for (const auto& name : names) lines.push_back("netns del " + name);
  for (const auto& name : names) {
    const std::string rest = name.starts_with("app-") ? name.substr(4) : name;
    lines.push_back("link del " + vethBridgeName(rest));
  }
  return lines;
}
}  // namespace

void NetworkManager::deleteAppNamespace(const std::string& name) {
  ignoredBatch(runner_, {}, namespaceRemoval({name}));
}

Status NetworkManager::checkedBatch(const std::vector<IpStep>& steps, size_t& failed) {
  std::string input;
  for (const auto& step : steps) input += step.line + "\n";
  Outcome outcome =
      runner_.run({.argv = {"ip", "-batch", "-"}, .capture = Capture::Combined, .input = input});
  if (outcome.status) return {};
  failed = takeFailedLine(outcome.output).value_or(0);
  if (failed >= steps.size()) failed = 0;
  return std::unexpected(withOutput(outcome).wrap(steps[failed].context));
}

namespace {
// Every app namespace and the bridge, in one program however many apps
// there are; the names of the namespaces.
std::vector<std::string> removeNamespacesAndBridge(ProcessRunner& runner) {
  const std::set<std::string> found = listAppNamespaces(runner);
  const std::vector<std::string> names(found.begin(), found.end());
  std::vector<std::string> lines = namespaceRemoval(names);
  lines.push_back(std::string("link del ") + kBridgeName);
  ignoredBatch(runner, {}, lines);
  return names;
}
}  // namespace

void NetworkManager::Teardown() {
  (void)removeNamespacesAndBridge(runner_);
  for (const HostRule& rule : {natRule(subnet_), kForwardFromBridge, kForwardToBridge}) {
    (void)runner_.run(rule.command("-D"));
  }
}

std::optional<std::string> bridgeSubnet(ProcessRunner& runner) {
  const Outcome shown = runner.run(
      {.argv = {"ip", "-o", "-4", "addr", "show", "dev", kBridgeName}, .capture = Capture::Stdout});
  if (!shown.status) return std::nullopt;
  static constexpr std::string_view kInet = " inet ";
  const size_t at = shown.output.find(kInet);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + kInet.size();
  const std::string address = shown.output.substr(start, shown.output.find(' ', start) - start);
  // Only a /24 is ever set up: its network is the address with a last part of 0.
  const size_t lastDot = address.rfind('.');
  if (!address.ends_with("/24") || lastDot == std::string::npos) return std::nullopt;
  return address.substr(0, lastDot) + ".0/24";
}

NetworkRemoval removeAppNetwork(ProcessRunner& runner, const std::string& subnet) {
  NetworkRemoval removed;
  removed.namespaces = removeNamespacesAndBridge(runner);
  std::vector<HostRule> rules = {kForwardFromBridge, kForwardToBridge};
  if (!subnet.empty()) rules.insert(rules.begin(), natRule(subnet));
  // Each copy: a router of an earlier version appended its rules at every
  // start, and a deletion takes one copy away.
  constexpr int kMostCopies = 64;
  for (const HostRule& rule : rules) {
    for (int copy = 0; copy < kMostCopies && runner.run(rule.command("-D")).status; ++copy) {
      ++removed.rules;
    }
  }
  return removed;
}

// One program for the whole set-up instead of one per step: `ip -batch`
// stops at the first failing line and names it ("Command failed -:N"), so
// the error still names the failing step, with what that step printed.
Result<AppNetwork> NetworkManager::SetupAppNetworkWithIP(const std::string& appID,
                                                         const std::string& ip) {
  deleteAppNamespace(namespaceName(appID));
  return AddAppNetwork(appID, ip);
}

Result<AppNetwork> NetworkManager::AddAppNetwork(const std::string& appID, const std::string& ip) {
  const std::string ns = namespaceName(appID);
  const std::string vb = vethBridgeName(appID);
  const std::string va = vethAppName(appID);
  // An isolated port talks to the bridge itself (the gateway, and through it
  // NAT) but not to any other isolated port: no app reaches another. The
  // app's end is made inside its namespace: moving it there afterwards made
  // the kernel wait for every processor while holding the lock that all
  // network changes take, which serialised the set-ups of all apps.
  const std::vector<IpStep> steps = {
      {"netns add " + ns, "create netns"},
      {"link add " + vb + " type veth peer name " + va + " netns " + ns, "create veth"},
      {"link set " + vb + " master " + kBridgeName, "attach bridge"},
      {"link set dev " + vb + " type bridge_slave isolated on", "isolate bridge port"},
      {"link set " + vb + " up", "up bridge end"},
  };
  size_t failed = 0;
  if (auto s = checkedBatch(steps, failed); !s) {
    // A port left on the bridge unattached or open would be worse than none.
    if (failed == 2 || failed == 3)
      ignoredBatch(runner_, {}, {"link del " + vb, "netns del " + ns});
    return std::unexpected(s.error());
  }
  ignoredBatch(runner_, {"-n", ns},
               {"link set lo up", "addr add " + ip + "/24 dev " + va, "link set " + va + " up",
                "route add default via " + gateway_});
  return AppNetwork{ns, ip, 0};
}

Result<AppNetwork> NetworkManager::SetupAppNetworkWithHostNum(const std::string& appID) {
  auto host = allocateHost();
  if (!host) return std::unexpected(host.error());
  auto network = SetupAppNetworkWithIP(appID, IPForHost(*host));
  if (!network) {
    ReleaseHost(*host);
    return network;
  }
  network->hostNum = *host;
  return network;
}

bool NetworkManager::AppNetworkInPlace(const std::string& appID, const std::string& ip) {
  const Outcome address = runner_.run({.argv = {"ip", "-n", namespaceName(appID), "-o", "-4",
                                                "addr", "show", "dev", vethAppName(appID)},
                                       .capture = Capture::Stdout});
  if (!address.status || address.output.find(" inet " + ip + "/24 ") == std::string::npos) {
    return false;
  }
  const Outcome port =
      runner_.run({.argv = {"ip", "-d", "-o", "link", "show", "dev", vethBridgeName(appID)},
                   .capture = Capture::Stdout});
  const std::string& text = port.output;
  return port.status && text.find(",UP") != std::string::npos &&
         text.find(std::string(" master ") + kBridgeName + " ") != std::string::npos &&
         text.find(" isolated on ") != std::string::npos;
}

void NetworkManager::DeleteAppNetwork(const std::string& appID) {
  deleteAppNamespace(namespaceName(appID));
}

void NetworkManager::DeleteAppNetworks(const std::vector<std::string>& appIDs) {
  if (appIDs.empty()) return;
  std::vector<std::string> names;
  for (const auto& appID : appIDs) names.push_back(namespaceName(appID));
  ignoredBatch(runner_, {}, namespaceRemoval(names));
}

Result<int> NetworkManager::allocateHost() {
  std::lock_guard lock(hostsMutex_);
  for (int host = kFirstPoolHost; host <= kLastPoolHost; ++host) {
    if (usedHosts_.insert(host).second) return host;
  }
  return fail("application IP pool exhausted");
}

void NetworkManager::ReleaseHost(int hostNum) {
  if (hostNum < kFirstPoolHost || hostNum > kLastPoolHost) return;
  std::lock_guard lock(hostsMutex_);
  usedHosts_.erase(hostNum);
}

std::string NetworkManager::IPForHost(int hostNum) const {
  return fmt::format("{}.{}", base_, hostNum);
}

}  // namespace pb
