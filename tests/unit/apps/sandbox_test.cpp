// SPDX-License-Identifier: Apache-2.0
#include "router/apps/sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace pb {
namespace {

// Checks the two inputs to starting an app in its sandbox: the capabilities its permissions give,
// and the full argument list for ip netns exec. This helper makes the smallest app record those
// tests need, with the native layout on or off.
InstalledApp app(bool nativeLayout) {
  InstalledApp a;
  a.ID = "demo";
  a.UID = 1001;
  a.IP = "10.0.0.11";
  a.NativeLayout = nativeLayout;
  return a;
}

TEST(SandboxCapabilities, ByPermission) {
  const std::vector<std::string> base = {"CHOWN",   "DAC_OVERRIDE", "FOWNER", "FSETID",
                                         "KILL",    "SETGID",       "SETUID", "SETPCAP",
                                         "NET_RAW", "SYS_CHROOT"};
  // These two permissions add nothing to the base set, which is given in any case.
  EXPECT_EQ(sandboxCapabilities({"shell", "port-bind"}), base);
  auto all = base;
  for (const char* cap :
       {"NET_ADMIN", "NET_BROADCAST", "NET_BIND_SERVICE", "SYS_TTY_CONFIG", "SYS_ADMIN"}) {
    all.push_back(cap);
  }
  // The vectors are compared in order: base capabilities first, then the extras in a fixed order
  // of their own.
  EXPECT_EQ(sandboxCapabilities({"bind-host-fs", "device-tty", "modify-system-files", "net-admin",
                                 "privileged-ports"}),
            all);
}

TEST(SandboxLauncher, CommandLines) {
  const LauncherPaths paths{AppLayout("/d/apps", "demo"), "/d/apps/demo/v1", "/opt/pb/pb-exec"};
  const auto plain = ipNetnsExecArguments(launcherInvocation(app(false), paths, {"CHOWN", "KILL"}));
  // The script comes after "--", so its path cannot be taken for a launcher option.
  const std::vector<std::string> expected = {"netns",    "exec",
                                             "app-demo", "/opt/pb/pb-exec",
                                             "--rootfs", "/d/apps/demo/merged",
                                             "--uid",    "1001",
                                             "--cap",    "CHOWN,KILL",
                                             "--trace",  "/d/apps/demo/trace/exec-app.log",
                                             "--bind",   "/d/apps/demo/data:/data",
                                             "--bind",   "/d/apps/demo/dev:/dev",
                                             "--bind",   "/proc:/proc",
                                             "--",       "/scripts/start.sh"};
  EXPECT_EQ(plain, expected);

  const auto native = ipNetnsExecArguments(launcherInvocation(app(true), paths, {"CHOWN"}));
  // In the native layout the script is run from the package directory, which is bound at
  // /demo/.pkg.
  EXPECT_EQ(native.back(), "/demo/.pkg/scripts/start.sh");
  // The plain layout above has three binds.
  EXPECT_EQ(std::count(native.begin(), native.end(), "--bind"), 12);
  const auto pkg = std::find(native.begin(), native.end(), "/d/apps/demo/v1:/demo/.pkg");
  // Must stop the test here, since the next check does arithmetic on the iterator.
  ASSERT_NE(pkg, native.end());
  // Each bind is a flag and a value, so two places back is the value of the bind before: /proc is
  // mounted ahead of the package.
  EXPECT_EQ(*(pkg - 2), "/proc:/proc");
  // The list ends with the last bind's value, "--" and the script, which puts the log bind third
  // from the end.
  EXPECT_EQ(native[native.size() - 3], "/d/apps/demo/log:/demo/log");
}

}  // namespace
}  // namespace pb
