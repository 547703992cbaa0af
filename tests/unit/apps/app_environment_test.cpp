// SPDX-License-Identifier: Apache-2.0
// An app never inherits the panel password, and its own variables are the
// only ones of their names.

#include "router/apps/app_environment.hpp"

#include <gtest/gtest.h>

namespace pb {
namespace {

// Builds C-style environment arrays and compares the whole list appEnvironment returns, order
// included. Inherited entries come first in their old order, then the app's three variables. Names
// must match in full, so PB_PASSWORDISH stays although PB_PASS goes.
TEST(AppEnvironment, DropsThePanelPasswordAndReplacesTheAppsOwnNames) {
  struct Case {
    const char* name;
    std::vector<const char*> router;
    std::vector<std::string> expected;
  };
  const AppVariables own{"/demo", "demo", "10.0.0.11"};
  const std::vector<std::string> ownLines = {"APP_PATH=/demo", "APP_NAME=demo",
                                             "HOST_IP=10.0.0.11"};
  // Appends the app's own lines last, which is where appEnvironment must put them.
  const auto with = [&](std::vector<std::string> inherited) {
    inherited.insert(inherited.end(), ownLines.begin(), ownLines.end());
    return inherited;
  };
  const Case cases[] = {
      {"password gone, look-alike names kept",
       {"PATH=/bin", "PB_PASS=secret", "PB_PASSWORDISH=x", "XPB_PASS=y"},
       with({"PATH=/bin", "PB_PASSWORDISH=x", "XPB_PASS=y"})},
      {"inherited values of the app's names give way",
       {"HOST_IP=127.0.0.1", "APP_NAME=other", "HOME=/root", "APP_PATH=/elsewhere"},
       with({"HOME=/root"})},
      {"an entry without a value is matched by its name", {"PB_PASS", "TERM"}, with({"TERM"})},
      {"empty router environment", {}, ownLines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> router;
    for (const char* entry : c.router) router.push_back(const_cast<char*>(entry));
    // The array carries no length, so the null entry marks its end, as in environ.
    router.push_back(nullptr);
    EXPECT_EQ(appEnvironment(router.data(), own), c.expected);
  }
  // A null array counts as an empty environment, the same as an array holding just the terminator.
  EXPECT_EQ(appEnvironment(nullptr, own), ownLines);
}

}  // namespace
}  // namespace pb
