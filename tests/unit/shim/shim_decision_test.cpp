// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shim/decision.hpp"
#include "shim/shim.hpp"

namespace pb::shim {
namespace {

// Checks how a command name and its arguments become an action and a reason. Each row of the table
// is passed to decideAction with the default lists, and both the action and the exact reason text
// are compared. Further tests put one name in two lists to fix their precedence, and check how
// invokedName takes the command name from a path.
struct DecisionCase {
  std::string name;
  std::vector<std::string> args;
  Action action;
  std::string reason;
};

TEST(ShimDecision, DefaultListsTable) {
  const ShimConfig config = defaultConfig();
  // The reason quotes the keyword that matched, not the argument: "link set veth0 up" contains
  // "eth0" and reports that. Arguments are searched as one text with blanks between them, so "br",
  // "-pb" becomes "br -pb", which does not contain "br-pb". Names outside every list run as
  // "default passthrough", without a keyword search.
  const std::vector<DecisionCase> cases = {
      {"mkfs", {"/dev/x"}, Action::Block, "mkfs is destructive (blocked)"},
      {"swapoff", {"-a"}, Action::Block, "swapoff is destructive (blocked)"},
      {"reboot", {}, Action::Fake, "reboot is a system-control command (fake OK)"},
      {"hostname", {"x"}, Action::Fake, "hostname is a system-control command (fake OK)"},
      // A longer name is a different name.
      {"mkfs.ext4", {"/dev/x"}, Action::Execute, "default passthrough"},
      {"iptables",
       {"-t", "nat", "-A", "POSTROUTING", "-j", "MASQUERADE"},
       Action::Fake,
       "references host resource (POSTROUTING)"},
      {"iptables", {"-L"}, Action::Execute, "executing in sandbox namespace"},
      {"ip", {"addr"}, Action::Execute, "executing in sandbox namespace"},
      {"ip", {}, Action::Execute, "executing in sandbox namespace"},
      // Keywords match inside longer words.
      {"ip", {"link", "set", "veth0", "up"}, Action::Fake, "references host resource (eth0)"},
      // The first keyword in list order wins, not the first in the text.
      {"ip",
       {"link", "set", "eth1", "master", "br-lan"},
       Action::Fake,
       "references host resource (br-lan)"},
      // Joined with blanks: a keyword may span two arguments.
      {"tc", {"br", "-pb"}, Action::Execute, "executing in sandbox namespace"},
      {"tc", {"x", "br-", "pb"}, Action::Execute, "executing in sandbox namespace"},
      {"route",
       {"add", "default", "dev", "br-pb"},
       Action::Fake,
       "references host resource (br-pb)"},
      // Case-sensitive, both for names and keywords.
      {"IPTABLES", {"POSTROUTING"}, Action::Execute, "default passthrough"},
      {"iptables", {"postrouting"}, Action::Execute, "executing in sandbox namespace"},
      // Keywords count only for pass-through commands, and never in the name.
      {"echo", {"eth0"}, Action::Execute, "default passthrough"},
      {"reboot", {"eth0"}, Action::Fake, "reboot is a system-control command (fake OK)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + ::testing::PrintToString(c.args));
    const Decision got = decideAction(config, c.name, c.args);
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(ShimDecision, BlockListIsCheckedBeforeFakeAndPassthrough) {
  // Each name is now in two lists, mkfs in block and fake, reboot in fake and passthrough. The
  // results fix the order as block, then fake, then passthrough; another order would let an added
  // entry weaken an earlier list.
  ShimConfig config = defaultConfig();
  config.fakeAlways.push_back("mkfs");
  config.passthroughCmds.push_back("reboot");
  EXPECT_EQ(decideAction(config, "mkfs", {}).action, Action::Block);
  EXPECT_EQ(decideAction(config, "reboot", {}).action, Action::Fake);
}

TEST(ShimDecision, InvokedNameIsTheLastPathElement) {
  EXPECT_EQ(invokedName("/usr/bin/iptables"), "iptables");
  EXPECT_EQ(invokedName("iptables"), "iptables");
  // Trailing slashes are dropped before the last element is taken. The two cases below, "/" and
  // the empty string, give the same results as POSIX basename, so the name is not empty for them.
  EXPECT_EQ(invokedName("./x/ip/"), "ip");
  EXPECT_EQ(invokedName("/"), "/");
  EXPECT_EQ(invokedName(""), ".");
}

}  // namespace
}  // namespace pb::shim
