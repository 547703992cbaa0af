// SPDX-License-Identifier: Apache-2.0
#include "shim/shim_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/json_wire.hpp"
#include "common/unique_fd.hpp"

namespace pb::shim {

namespace {

constexpr std::string_view kFakeAlwaysKey = "fake_always";
constexpr std::string_view kBlockAlwaysKey = "block_always";
constexpr std::string_view kHostKeywordsKey = "host_keywords";
constexpr std::string_view kPassthroughKey = "passthrough_cmds";

// Takes one list from the decoded object. Returns false when the value has
// the wrong type, which voids the whole file; null, absent and empty lists
// keep the default.
bool takeList(const json::Map& object, std::string_view key, std::vector<std::string>& out) {
  const json::Map* value = json::findKey(object, key);
  if (!value || value->is_null()) return true;
  if (!value->is_array()) return false;
  std::vector<std::string> items;
  items.reserve(value->size());
  for (const auto& item : *value) {
    if (!item.is_string()) return false;
    items.push_back(item.get<std::string>());
  }
  if (!items.empty()) out = std::move(items);
  return true;
}

}  // namespace

ShimConfig defaultConfig() {
  return ShimConfig{
      .fakeAlways = {"reboot", "poweroff", "halt", "shutdown", "systemctl", "service", "initctl",
                     "udevadm", "modprobe", "insmod", "rmmod", "hostname"},
      .blockAlways = {"mkfs", "fdisk", "parted", "swapon", "swapoff"},
      .hostKeywords = {"br-lan", "eth0", "eth1", "wan1", "lan1", "lan2", "POSTROUTING", "DOCKER",
                       "br-pb"},
      .passthroughCmds = {"iptables", "ip", "ifconfig", "mount", "route", "nslookup", "dig", "host",
                          "ebtables", "tc", "ipset", "conntrack", "iptables-save",
                          "iptables-restore", "netstat", "ss", "lsof"},
  };
}

ShimConfig parseConfig(std::string_view text) {
  ShimConfig config = defaultConfig();
  const json::Map parsed = json::Map::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || parsed.is_null()) return config;
  if (!parsed.is_object()) return config;
  // Decode into a fresh record first so a bad later list cannot leave an
  // earlier one applied.
  ShimConfig fresh = config;
  if (!takeList(parsed, kFakeAlwaysKey, fresh.fakeAlways) ||
      !takeList(parsed, kBlockAlwaysKey, fresh.blockAlways) ||
      !takeList(parsed, kHostKeywordsKey, fresh.hostKeywords) ||
      !takeList(parsed, kPassthroughKey, fresh.passthroughCmds)) {
    return config;
  }
  return fresh;
}

ShimConfig loadConfig(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return defaultConfig();
  // Sized from fstat so the usual small file costs one read; the loop only
  // matters if the file grows while being read.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return defaultConfig();
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  return parseConfig(text);
}

std::string configFileText(const ShimConfig& config) {
  json::Ordered object = json::Ordered::object();
  object[std::string(kFakeAlwaysKey)] = config.fakeAlways;
  object[std::string(kBlockAlwaysKey)] = config.blockAlways;
  object[std::string(kHostKeywordsKey)] = config.hostKeywords;
  object[std::string(kPassthroughKey)] = config.passthroughCmds;
  return json::indented(object);
}

}  // namespace pb::shim
