// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "router/http/cookies.hpp"

namespace pb::http {
namespace {

// Checks that cookies whose names start with a reserved prefix are taken out of requests and
// answers while others pass unchanged. Values are read before the removal, since afterwards they
// are gone from the fields.
TEST(HttpCookies, TheRoutersCookiesNeverPassEitherWay) {
  Headers in;
  in.add("Cookie", "theme=dark; pb_web_7612=s1;lang=en");
  in.add("Cookie", " pb_web_7612=planted ; pb_web=old");
  in.add("Cookie", "PB_WEB_7613=x; id=7; xpb_=kept");
  EXPECT_EQ(cookieValues(in, "pb_web_7612"), (std::vector<std::string>{"s1", "planted"}));
  removeCookies(in, "pb_");
  // The prefix matches in any case, but only at the start of a name. The second field held nothing
  // else and disappears entirely.
  EXPECT_EQ(in.values("Cookie"),
            (std::vector<std::string>{"theme=dark; lang=en", "id=7; xpb_=kept"}));

  Headers none;
  none.add("Cookie", "pb_web=a");
  removeCookies(none, "pb_");
  EXPECT_FALSE(none.has("Cookie"));

  Headers out;
  out.add("Set-Cookie", "pb_web_7613=stolen; Path=/; HttpOnly");
  out.add("Set-Cookie", "session=1; Path=/");
  out.add("Set-Cookie", " Pb_Web =x");
  out.add("Set-Cookie", "pb_=y");
  out.add("Set-Cookie", "pbx=dark");
  out.add("Set-Cookie", "other=pb_web=1");
  removeSetCookies(out, "pb_");
  // The name ends at the first equals sign, so "pb_web" inside a value does not count, while the
  // bare prefix "pb_" does.
  EXPECT_EQ(out.values("Set-Cookie"),
            (std::vector<std::string>{"session=1; Path=/", "pbx=dark", "other=pb_web=1"}));

  EXPECT_EQ(sessionCookie("pb_web_7612", "ab12"),
            "pb_web_7612=ab12; Path=/; HttpOnly; SameSite=Lax");
}

}  // namespace
}  // namespace pb::http
