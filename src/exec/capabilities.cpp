// SPDX-License-Identifier: Apache-2.0
#include "exec/capabilities.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "common/text.hpp"

namespace pb::exec {

namespace {

// Turns capability names as written by hand into kernel numbers. A list is cut at its commas, and
// each trimmed item goes through resolveCap, which first brings it to the one spelling the table's
// keys use. The table doubles as the list of what is allowed: a name without an entry resolves to
// nothing, and one such name fails the whole list.
const std::map<std::string, int, std::less<>>& capTable() {
  // Built once; number 2 is left out on purpose (see resolveCap).
  static const std::map<std::string, int, std::less<>> table = {
      {"CAP_CHOWN", 0},
      {"CAP_DAC_OVERRIDE", 1},
      {"CAP_FOWNER", 3},
      {"CAP_FSETID", 4},
      {"CAP_KILL", 5},
      {"CAP_SETGID", 6},
      {"CAP_SETUID", 7},
      {"CAP_SETPCAP", 8},
      {"CAP_LINUX_IMMUTABLE", 9},
      {"CAP_NET_BIND_SERVICE", 10},
      {"CAP_NET_BROADCAST", 11},
      {"CAP_NET_ADMIN", 12},
      {"CAP_NET_RAW", 13},
      {"CAP_IPC_LOCK", 14},
      {"CAP_IPC_OWNER", 15},
      {"CAP_SYS_MODULE", 16},
      {"CAP_SYS_RAWIO", 17},
      {"CAP_SYS_CHROOT", 18},
      {"CAP_SYS_PTRACE", 19},
      {"CAP_SYS_PACCT", 20},
      {"CAP_SYS_ADMIN", 21},
      {"CAP_SYS_BOOT", 22},
      {"CAP_SYS_NICE", 23},
      {"CAP_SYS_RESOURCE", 24},
      {"CAP_SYS_TIME", 25},
      {"CAP_SYS_TTY_CONFIG", 26},
      {"CAP_MKNOD", 27},
      {"CAP_LEASE", 28},
      {"CAP_AUDIT_WRITE", 29},
      {"CAP_AUDIT_CONTROL", 30},
      {"CAP_SETFCAP", 31},
      {"CAP_MAC_OVERRIDE", 32},
      {"CAP_MAC_ADMIN", 33},
      {"CAP_SYSLOG", 34},
      {"CAP_WAKE_ALARM", 35},
      {"CAP_BLOCK_SUSPEND", 36},
      {"CAP_AUDIT_READ", 37},
      {"CAP_PERFMON", 38},
      {"CAP_BPF", 39},
      {"CAP_CHECKPOINT_RESTORE", 40},
  };
  return table;
}

}  // namespace

std::string normaliseCapName(std::string_view name) {
  std::string upper(text::trimView(name));
  // std::toupper is undefined for negative values other than EOF, so bytes above 127 are passed as
  // unsigned char.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Tested after upper-casing, so "cap_chown" gets no second prefix. An empty name becomes "CAP_",
  // which is no key of the table.
  if (!upper.starts_with("CAP_")) upper = "CAP_" + upper;
  return upper;
}

std::optional<int> resolveCap(std::string_view name) {
  const auto& table = capTable();
  const auto it = table.find(normaliseCapName(name));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<int>> resolveCapList(std::string_view list) {
  std::vector<int> caps;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = text::trimView(list.substr(0, comma));
    // After the last item the list is emptied explicitly: npos + 1 wraps to 0, so substr would
    // return the same text again and the loop would not end.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.empty()) continue;
    const auto number = resolveCap(item);
    if (!number) return fail("unknown capability: " + std::string(item));
    // Order and duplicates are kept: "net_admin,,CHOWN,chown" gives 12, 0, 0.
    caps.push_back(*number);
  }
  return caps;
}

}  // namespace pb::exec
