#include "router/web/app_access.hpp"

#include <gtest/gtest.h>

#include "router/web/app_origin.hpp"

namespace pb {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  AppAccess::Clock clock() {
    return [this] { return now; };
  }
};

TEST(AppAccess, TicketsWorkOnceBeforeTheyExpireAndOnlyForWebTargets) {
  FakeClock t;
  AppAccess access({}, t.clock());
  auto ticket = access.mintTicket("/web/app1/ui/?x=1");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->size(), 64u);
  EXPECT_EQ(access.redeemTicket(*ticket), "/web/app1/ui/?x=1");
  EXPECT_EQ(access.redeemTicket(*ticket), std::nullopt);  // used up

  auto late = access.mintTicket("/web/app1/");
  t.now += 60s;
  EXPECT_EQ(access.redeemTicket(*late), std::nullopt);
  auto fresh = access.mintTicket("/web/app1/");
  t.now += 59s;
  EXPECT_EQ(access.redeemTicket(*fresh), "/web/app1/");
  EXPECT_EQ(access.redeemTicket(""), std::nullopt);

  for (const char* target :
       {"/", "//evil.example/web/", "http://evil.example/web/", "/web", "/api/apps", "web/x"}) {
    EXPECT_FALSE(access.mintTicket(target)) << target;
  }
}

TEST(AppAccess, SessionsEndAfterIdleTimeAndUseKeepsThemOpen) {
  FakeClock t;
  AppAccess access({.sessionIdle = 3600s}, t.clock());
  auto a = access.openSession();
  auto b = access.openSession();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  t.now += 3000s;
  EXPECT_TRUE(access.useSession(*a));
  t.now += 3000s;  // b idle for 6000 s, a for 3000 s
  EXPECT_TRUE(access.useSession(*a));
  EXPECT_FALSE(access.useSession(*b));
  EXPECT_FALSE(access.useSession(""));
  EXPECT_FALSE(access.useSession(*a + "0"));
}

TEST(AppAccess, TheOldestMakeRoomWhenFull) {
  FakeClock t;
  AppAccess access({.maxTickets = 2, .maxSessions = 2}, t.clock());
  auto t1 = access.mintTicket("/web/a/");
  t.now += 1s;
  auto t2 = access.mintTicket("/web/b/");
  t.now += 1s;
  auto t3 = access.mintTicket("/web/c/");
  EXPECT_EQ(access.redeemTicket(*t1), std::nullopt);
  EXPECT_EQ(access.redeemTicket(*t2), "/web/b/");
  EXPECT_EQ(access.redeemTicket(*t3), "/web/c/");

  auto s1 = access.openSession();
  t.now += 1s;
  auto s2 = access.openSession();
  t.now += 1s;
  EXPECT_TRUE(access.useSession(*s1));  // now s2 is the least recently used
  auto s3 = access.openSession();
  EXPECT_TRUE(access.useSession(*s1));
  EXPECT_FALSE(access.useSession(*s2));
  EXPECT_TRUE(access.useSession(*s3));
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
  EXPECT_FALSE(isBrowserNavigation("GET", fetch));
  EXPECT_FALSE(isBrowserNavigation("GET", {}));

  EXPECT_EQ(webTarget("/web/a/b%20c", "/web/a/b c", "q=1&r"), "/web/a/b%20c?q=1&r");
  EXPECT_EQ(webTarget("/%77eb/a/", "/web/a/", ""), "/web/a/");
}

}  // namespace
}  // namespace pb
