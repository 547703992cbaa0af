// SPDX-License-Identifier: Apache-2.0
#pragma once
// Finishing a level-2 run: the after-snapshots are compared with the
// before-snapshots, the policy rules, routing tables and firewall chains the
// app added are undone, its leftover processes ended, and all of it is
// recorded in the run.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/level2/run_record.hpp"

namespace pb {

// The app id upper-cased with "-" turned into "_": the app's firewall chains
// are named after it.
std::string l2AppKey(const std::string& appID);
// Lines of `after` (trimmed, non-empty, in order, repeats kept) that do not
// occur in `before`.
std::vector<std::string> lineDiff(const std::string& before, const std::string& after);

// INPUT, OUTPUT, FORWARD, PREROUTING, POSTROUTING: the host's in every table.
bool isBuiltinChain(std::string_view name);
// The chain is the app's when it is named by the app key alone or by the key
// followed by "_" or "-" and more; never a built-in one. A key found
// elsewhere in a name ("OUT" in "OUTPUT") does not make it the app's.
bool isAppChain(std::string_view name, const std::string& appID);
// Chain declarations (":NAME ...") of a firewall save text that belong to
// the app, from every table, without the table.
std::vector<std::string> parseChainNames(const std::string& saveText, const std::string& appID);
struct FirewallChain {
  std::string table;
  std::string name;
};
// The app's chains of a firewall save text with the table declaring each.
std::vector<FirewallChain> appChainsByTable(const std::string& saveText, const std::string& appID);
// "ip rule del pref N <selector and action>" for one line of the rule listing
// ("900:\tfrom all lookup 100"); nullopt when the line has no numeric
// preference or nothing after it.
std::optional<std::vector<std::string>> ruleDeleteCommand(std::string_view ruleLine);
// Processes whose executable or command line holds "/<id>/.pkg/", in byte
// order of their /proc names.
std::vector<long> processIDsForApp(const L2Host& host, const std::string& appID);
// Terminate, wait, kill; the texts of the signals delivered.
std::vector<std::string> killAppProcessTree(const L2Host& host, const std::string& appID);

// Ends the app's processes, takes the after-snapshots, records the
// differences, undoes the app's rules, tables and chains and marks the run
// "stopped". Never fails.
void finishL2Run(const L2Host& host, l2Run& run);

// Start-up repair: finishes the app's current run when it is still
// "starting" or "running"; true when one was finished.
bool finishUnfinishedL2Run(const L2Host& host, const std::string& appsDir,
                           const std::string& appID);

}  // namespace pb
