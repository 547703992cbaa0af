// SPDX-License-Identifier: Apache-2.0
#include "router/web/app_access.hpp"

#include <gtest/gtest.h>

#include "router/web/app_origin.hpp"

namespace pb {
namespace {

using namespace std::chrono_literals;

// Tests how access to an app's own port is granted: a ticket carries a target to one port and
// works once, a session lasts on one port while it is used. FakeClock gives AppAccess a clock that
// reads now through this object, so a test moves time by adding to now, and the FakeClock must
// outlive the AppAccess and stay where it is. The AppOrigin tests cover the string functions
// beside it, which build origins and targets and tell page navigations from other requests.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  AppAccess::Clock clock() {
    return [this] { return now; };
  }
};

TEST(AppAccess, TicketsWorkOnceBeforeTheyExpireOnTheirPortAndOnlyForLocalTargets) {
  FakeClock t;
  AppAccess access({}, t.clock());
  auto ticket = access.mintTicket(7612, "/ui/?x=1");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->size(), 64u);
  EXPECT_EQ(access.redeemTicket(*ticket, 7612), "/ui/?x=1");
  EXPECT_EQ(access.redeemTicket(*ticket, 7612), std::nullopt);  // used up

  // Taken to another app's port, a ticket opens nothing and is gone.
  auto elsewhere = access.mintTicket(7612, "/");
  EXPECT_EQ(access.redeemTicket(*elsewhere, 7613), std::nullopt);
  EXPECT_EQ(access.redeemTicket(*elsewhere, 7612), std::nullopt);

  auto late = access.mintTicket(7601, "/web/app1/");
  // Exactly 60 s is already too late, while 59 s below still works: the end of the lifetime is not
  // part of it.
  t.now += 60s;
  EXPECT_EQ(access.redeemTicket(*late, 7601), std::nullopt);
  auto fresh = access.mintTicket(7601, "/web/app1/");
  t.now += 59s;
  EXPECT_EQ(access.redeemTicket(*fresh, 7601), "/web/app1/");
  EXPECT_EQ(access.redeemTicket("", 7601), std::nullopt);

  // Browsers drop tabs and newlines from a URL and read a backslash as a slash, so a slash
  // followed by a backslash, or by a tab and a slash, leads to another host just as "//" does. The
  // empty string and "web/x" lack the leading slash.
  for (const char* target : {"", "//evil.example/", "/\\evil.example/", "/\t/evil.example/",
                             "http://evil.example/", "web/x", "/a\nb"}) {
    EXPECT_FALSE(access.mintTicket(7612, target)) << target;
  }
  EXPECT_TRUE(
      access.mintTicket(7612, "/a\\b?c=//d"));  // a backslash past the first slash is a path
}

TEST(AppAccess, SessionsAreBoundToTheirPortAndEndAfterIdleTime) {
  FakeClock t;
  AppAccess access({.sessionIdle = 3600s}, t.clock());
  auto a = access.openSession(7612);
  auto b = access.openSession(7612);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // A's session planted in another port's cookie opens nothing there, and
  // stays A's.
  EXPECT_FALSE(access.useSession(*a, 7613));
  EXPECT_FALSE(access.useSession(*a, 7601));
  t.now += 3000s;
  // 3000 s is within the 3600 s limit, and this use restarts a's idle time, while b's keeps
  // running from its opening.
  EXPECT_TRUE(access.useSession(*a, 7612));
  t.now += 3000s;  // b idle for 6000 s, a for 3000 s
  EXPECT_TRUE(access.useSession(*a, 7612));
  EXPECT_FALSE(access.useSession(*b, 7612));
  EXPECT_FALSE(access.useSession("", 7612));
  EXPECT_FALSE(access.useSession(*a + "0", 7612));
  EXPECT_EQ(sessionCookieName(7612), "pb_web_7612");

  // A port let go takes its sessions and tickets along, and only its own.
  auto other = access.openSession(7613);
  auto ticket = access.mintTicket(7612, "/");
  ASSERT_TRUE(other && ticket);
  // Session a was used just above with no time passed since, so its refusal below comes from the
  // revocation and not from idleness.
  access.revokePort(7612);
  EXPECT_FALSE(access.useSession(*a, 7612));
  EXPECT_FALSE(access.redeemTicket(*ticket, 7612));
  EXPECT_TRUE(access.useSession(*other, 7613));
}

TEST(AppAccess, TheOldestMakeRoomWhenFull) {
  FakeClock t;
  AppAccess access({.maxTickets = 2, .maxSessions = 2}, t.clock());
  auto t1 = access.mintTicket(1, "/a/");
  t.now += 1s;
  auto t2 = access.mintTicket(1, "/b/");
  t.now += 1s;
  auto t3 = access.mintTicket(1, "/c/");
  // With room for two, minting t3 pushed out t1. Only 2 s have passed, so expiry cannot be the
  // reason.
  EXPECT_EQ(access.redeemTicket(*t1, 1), std::nullopt);
  EXPECT_EQ(access.redeemTicket(*t2, 1), "/b/");
  EXPECT_EQ(access.redeemTicket(*t3, 1), "/c/");

  auto s1 = access.openSession(1);
  t.now += 1s;
  auto s2 = access.openSession(2);
  t.now += 1s;
  EXPECT_TRUE(access.useSession(*s1, 1));  // now s2 is the least recently used
  // s1 was opened first, so evicting by opening time would lose it. The limit counts sessions of
  // different ports together: these three are on ports 1, 2 and 3.
  auto s3 = access.openSession(3);
  EXPECT_TRUE(access.useSession(*s1, 1));
  EXPECT_FALSE(access.useSession(*s2, 2));
  EXPECT_TRUE(access.useSession(*s3, 3));
}

TEST(AppOrigin, HandOverDecisions) {
  const std::tuple<const char*, const char*, std::optional<std::string>> origins[] = {
      {"192.0.2.1:7600", "7601", "http://192.0.2.1:7601"},
      {"Router.Lan", "7601", "http://router.lan:7601"},
      {"[fd00::1]:7600", "7601", "http://[fd00::1]:7601"},
      {"[fd00::1]", "7601", "http://[fd00::1]:7601"},
      {"", "7601", std::nullopt},
      {"evil.example/x?", "7601", std::nullopt},
      {"a@evil.example", "7601", std::nullopt},
      {"[fd00::1]evil", "7601", std::nullopt},
      {"[fd00::1", "7601", std::nullopt},
  };
  for (const auto& [host, port, want] : origins) EXPECT_EQ(originOnPort(host, port), want) << host;

  http::Headers page;
  page.add("Accept", "text/html,application/xhtml+xml,*/*;q=0.8");
  http::Headers fetch;
  fetch.add("Accept", "*/*");
  EXPECT_TRUE(isBrowserNavigation("GET", page));
  EXPECT_TRUE(isBrowserNavigation("HEAD", page));
  EXPECT_FALSE(isBrowserNavigation("POST", page));
  // A bare wildcard Accept, which fetch sends by default, does not count as a navigation, although
  // it would admit HTML.
  EXPECT_FALSE(isBrowserNavigation("GET", fetch));
  EXPECT_FALSE(isBrowserNavigation("GET", {}));

  // The raw path is kept as sent, so %20 survives. When the prefix itself is escaped, as in the
  // next case, the decoded path is used instead.
  EXPECT_EQ(webTarget("/web/a/b%20c", "/web/a/b c", "q=1&r"), "/web/a/b%20c?q=1&r");
  EXPECT_EQ(webTarget("/%77eb/a/", "/web/a/", ""), "/web/a/");
}

TEST(AppOrigin, PagesUnderTheWebPrefixLiveAtTheRootOfTheAppsOwnOrigin) {
  // In the last row, stripping "/web/a" leaves a slash and a backslash before the name, which a
  // browser would take for another host; escaping the backslash as %5C keeps it a path.
  const std::tuple<const char*, const char*, const char*, std::string> cases[] = {
      {"/web/a/ui/x%20y", "/web/a/ui/x y", "q=1", "/ui/x%20y?q=1"},
      {"/web/a/", "/web/a/", "", "/"},
      {"/web/a", "/web/a", "q", "/?q"},
      {"/%77eb/%61/x", "/web/a/x", "", "/x"},  // escaped id: escaped afresh
      {"/web/a/\\evil.example/", "/web/a/\\evil.example/", "", "/%5Cevil.example/"},
  };
  for (const auto& [rawPath, path, query, want] : cases) {
    const std::string target = ownOriginTarget(rawPath, path, query, "/web/a");
    EXPECT_EQ(target, want) << rawPath;
    EXPECT_TRUE(isLocalTarget(target)) << rawPath;
  }
}

}  // namespace
}  // namespace pb
