// SPDX-License-Identifier: Apache-2.0
#include "router/apps/remote_package.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace pb {
namespace {

// Checks what keeps remote package downloads away from the router and its LAN: isForbiddenAddress
// on single addresses and validateRemotePackageURL on whole URLs. This helper turns numeric text
// into a socket address, trying IPv4 before IPv6. The family is set only after a successful parse;
// other text fails the test and returns a zeroed address.
sockaddr_storage address(const std::string& numeric) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  if (inet_pton(AF_INET, numeric.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, numeric.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "not an address: " << numeric;
  }
  return storage;
}

// A remote install must never reach the router itself or its LAN.
TEST(RemotePackage, AddressesThatAreRefused) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"0.0.0.0", true},
      {"169.254.10.1", true},
      {"224.0.0.5", true},
      {"224.0.1.1", false},
      {"8.8.8.8", false},
      {"203.0.113.5", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"ff05::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:192.168.0.9", true},
      {"::ffff:8.8.8.8", false},
      {"2001:db8::1", false},
  };
  for (const auto& [numeric, refused] : cases) {
    EXPECT_EQ(isForbiddenAddress(address(numeric)), refused) << numeric;
  }
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  EXPECT_TRUE(isForbiddenAddress(unix)) << "only IP addresses can be judged";
}

TEST(RemotePackage, UrlChecksInOrder) {
  // The scheme and form are checked first, then the path ending, then the address. The ending is
  // that of the path alone, so "?x=.vpk" does not help.
  const std::pair<const char*, const char*> refusals[] = {
      {"ftp://203.0.113.9/a.vpk", "仅支持有效的 HTTP/HTTPS URL"},
      {"not a url", "仅支持有效的 HTTP/HTTPS URL"},
      {"http://203.0.113.9/a.txt", "URL 路径必须以 .vpk 或 .tar.gz 结尾"},
      {"http://203.0.113.9/a.vpk.txt?x=.vpk", "URL 路径必须以 .vpk 或 .tar.gz 结尾"},
      {"http://127.0.0.1:8080/a.vpk", "禁止访问本机或内网下载地址"},
      {"http://[::1]/a.tar.gz", "禁止访问本机或内网下载地址"},
      {"http://[::ffff:10.0.0.1]/a.vpk", "禁止访问本机或内网下载地址"},
  };
  for (const auto& [url, refusal] : refusals) {
    const auto validated = validateRemotePackageURL(url);
    ASSERT_FALSE(validated) << url;
    EXPECT_EQ(validated.error().message(), refusal) << url;
  }
  // The scheme and the file ending are matched without regard to case, and the scheme comes back
  // in lower case.
  const auto ok = validateRemotePackageURL("HTTP://203.0.113.9:8443/pkgs/App.VPK");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->scheme, "http");
  EXPECT_EQ(ok->port, 8443);
  // A numeric host gives itself as the sole address.
  EXPECT_EQ(ok->addresses, std::vector<std::string>{"203.0.113.9"});
}

}  // namespace
}  // namespace pb
