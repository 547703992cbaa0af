#include <gtest/gtest.h>

#include "router/http/cookies.hpp"

namespace pb::http {
namespace {

TEST(HttpCookies, TheRoutersCookieNeverPassesEitherWay) {
  Headers in;
  in.add("Cookie", "theme=dark; pb_web=s1;lang=en");
  in.add("Cookie", " pb_web=planted ");
  in.add("Cookie", "PB_WEB=x; id=7");
  EXPECT_EQ(cookieValues(in, "pb_web"), (std::vector<std::string>{"s1", "planted"}));
  removeCookie(in, "pb_web");
  EXPECT_EQ(in.values("Cookie"), (std::vector<std::string>{"theme=dark; lang=en", "id=7"}));

  Headers none;
  none.add("Cookie", "pb_web=a");
  removeCookie(none, "pb_web");
  EXPECT_FALSE(none.has("Cookie"));

  Headers out;
  out.add("Set-Cookie", "pb_web=stolen; Path=/; HttpOnly");
  out.add("Set-Cookie", "session=1; Path=/");
  out.add("Set-Cookie", " Pb_Web =x");
  out.add("Set-Cookie", "pb_web_theme=dark");
  out.add("Set-Cookie", "other=pb_web=1");
  removeSetCookie(out, "pb_web");
  EXPECT_EQ(out.values("Set-Cookie"),
            (std::vector<std::string>{"session=1; Path=/", "pb_web_theme=dark", "other=pb_web=1"}));

  EXPECT_EQ(sessionCookie("pb_web", "ab12"), "pb_web=ab12; Path=/; HttpOnly; SameSite=Lax");
}

}  // namespace
}  // namespace pb::http
