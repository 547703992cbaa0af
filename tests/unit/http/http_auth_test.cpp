#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "router/http/auth.hpp"

namespace pb::http {
namespace {

std::string b64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

struct Outcome {
  int status;
  bool reached;
  RecordingResponseWriter w;
};

Outcome attempt(const std::string& user, const std::string& pass,
                const std::optional<std::string>& authorization) {
  Outcome o{0, false, {}};
  auto h = requireBasicAuth(
      [&](Request&, ResponseWriter& w) {
        o.reached = true;
        w.writeHeader(200);
      },
      user, pass);
  Headers headers;
  if (authorization) headers.add("Authorization", *authorization);
  auto r = makeRequest("GET", "/api/apps", headers);
  h(r, o.w);
  o.status = o.w.status;
  return o;
}

TEST(HttpAuth, Table) {
  struct Case {
    const char* name;
    const char* user;
    const char* pass;
    std::optional<std::string> authorization;
    bool admitted;
  };
  const Case cases[] = {
      {"right credentials", "admin", "s3cret", "Basic " + b64("admin:s3cret"), true},
      {"scheme in lower case", "admin", "s3cret", "basic " + b64("admin:s3cret"), true},
      {"scheme in capitals", "admin", "s3cret", "BASIC " + b64("admin:s3cret"), true},
      {"password with colons", "admin", "a:b:c", "Basic " + b64("admin:a:b:c"), true},
      {"no header", "admin", "s3cret", std::nullopt, false},
      {"wrong password", "admin", "s3cret", "Basic " + b64("admin:s3creT"), false},
      {"password prefix", "admin", "s3cret", "Basic " + b64("admin:s3cre"), false},
      {"right password, other user", "admin", "s3cret", "Basic " + b64("root:s3cret"), false},
      {"user in other case", "admin", "s3cret", "Basic " + b64("Admin:s3cret"), false},
      {"empty configured password", "admin", "", "Basic " + b64("admin:"), false},
      {"other scheme", "admin", "s3cret", "Bearer " + b64("admin:s3cret"), false},
      {"scheme only", "admin", "s3cret", "Basic", false},
      {"no scheme", "admin", "s3cret", b64("admin:s3cret"), false},
      {"two blanks", "admin", "s3cret", "Basic  " + b64("admin:s3cret"), false},
      {"bad base64", "admin", "s3cret", "Basic !!!!", false},
      {"missing padding", "admin", "s3cret", "Basic YWRtaW46cw", false},
      {"no colon", "admin", "s3cret", "Basic " + b64("admins3cret"), false},
      {"64 KiB header", "admin", "s3cret", "Basic " + std::string(64 << 10, 'A'), false},
      {"64 KiB of credentials", "admin", "s3cret",
       "Basic " + b64("admin:" + std::string(48 << 10, 'x')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = attempt(c.user, c.pass, c.authorization);
    EXPECT_EQ(o.reached, c.admitted);
    if (c.admitted) {
      EXPECT_EQ(o.status, 200);
      continue;
    }
    EXPECT_EQ(o.status, 401);
    EXPECT_EQ(o.w.headers.get("WWW-Authenticate"), "Basic realm=\"Proofbed\"");
    EXPECT_EQ(o.w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(o.w.body, "Unauthorized\n");
  }
}

TEST(HttpAuth, Base64AndCompare) {
  EXPECT_EQ(decodeBase64("YQ=="), "a");
  EXPECT_EQ(decodeBase64("YWI="), "ab");
  EXPECT_EQ(decodeBase64("YWJj"), "abc");
  EXPECT_EQ(decodeBase64(""), "");
  EXPECT_FALSE(decodeBase64("Y==="));
  EXPECT_FALSE(decodeBase64("YQ==YQ=="));
  EXPECT_FALSE(decodeBase64("YQ=a"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals("a", "ab"));
}

}  // namespace
}  // namespace pb::http
