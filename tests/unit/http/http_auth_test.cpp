// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "common/secret.hpp"
#include "router/http/auth.hpp"

namespace pb::http {
namespace {

// Drives the basic-auth wrapper with hand-built Authorization fields, then the login throttle
// behind it. The first tests need no clock: they send one request and compare the recorded answer.
// The throttle tests inject a clock and a sleep function, so that the delays are exact numbers and
// no test really waits. Delays are first seen through whole logins, then on the throttle itself,
// where turns are taken without any request.
std::string b64(std::string_view text) {
  // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL
  // that its result does not count. For the 6 bytes of "admin:" that is a buffer of 9, cut back to
  // 8 afterwards.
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

// Sends one request through a freshly wrapped handler, so no failed login carries over from one
// case to the next. The flag is set from inside the inner handler and thus tells whether the
// request got past the check, whatever status came out.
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
  // Without a value the field is left out altogether, which is a different case from a field with
  // unusable content.
  if (authorization) headers.add("Authorization", *authorization);
  auto r = makeRequest("GET", "/api/apps", headers);
  h(r, o.w);
  o.status = o.w.status;
  return o;
}

// Each row gives the configured user and password, then the field the client sends. The scheme is
// matched in any case, user and password exactly, and the password starts after the first colon,
// so "admin:a:b:c" carries "a:b:c". An empty configured password admits nobody, not even a client
// that sends an empty one.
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
    // The refusals are the same down to the body, so an answer does not reveal whether the user,
    // the password or the encoding was wrong. WWW-Authenticate is what makes a browser ask for
    // credentials.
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
  // Padding may only fill up the last group of four, with one or two signs: three signs, a further
  // group after the padding and a letter behind a sign are all turned down.
  EXPECT_FALSE(decodeBase64("Y==="));
  EXPECT_FALSE(decodeBase64("YQ==YQ=="));
  EXPECT_FALSE(decodeBase64("YQ=a"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals("a", "ab"));
}

// A throttle on a clock that only moves when it is told to sleep, so the
// waits can be read off instead of timed.
struct FakeTime {
  LoginThrottle::Clock::time_point now{};
  std::vector<long> sleptMs;
  // Both functions given to the throttle hold a pointer to this object, so it must stay in place
  // and outlive the throttle. The tests declare it before the handler for that reason.
  std::shared_ptr<LoginThrottle> throttle(LoginThrottle::Rules rules = {}) {
    return std::make_shared<LoginThrottle>(
        rules, [this] { return now; },
        [this](LoginThrottle::Clock::duration d) {
          sleptMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
          // Moving the clock by the full delay makes the wait count as served when the throttle
          // next reads the time.
          now += d;
        });
  }
};

// One handler serves all logins here because the failures are remembered in the throttle it holds.
TEST(HttpAuth, FailedLoginsAreSlowedPerAddressUntilOneSucceeds) {
  FakeTime time;
  auto h = requireBasicAuth([](Request&, ResponseWriter& w) { w.writeHeader(200); }, "admin",
                            "s3cret", time.throttle());
  const auto login = [&](const std::string& password, const std::string& from = "10.0.0.5:1000") {
    Headers headers;
    headers.add("Authorization", "Basic " + b64("admin:" + password));
    auto r = makeRequest("GET", "/api/apps", headers, "", from);
    RecordingResponseWriter w;
    h(r, w);
    if (w.status == 401) {
      // An attempt that had to wait is refused in the same words as one that did not.
      EXPECT_EQ(w.body, "Unauthorized\n");
    }
    return w.status;
  };
  // Attempts 1 to 3 run at once. The third failure puts 500 ms before attempt 4, and the failures
  // of attempts 4 and 5 double that to 1000 and 2000.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(login("guess"), 401);
  // Three are free, then each waits twice as long as the one before.
  EXPECT_EQ(time.sleptMs, (std::vector<long>{500, 1000, 2000}));
  // Another address is not held up.
  EXPECT_EQ(login("guess", "10.0.0.6:1000"), 401);
  EXPECT_EQ(time.sleptMs.size(), 3u);
  // The right password still waits its turn, then clears the record.
  EXPECT_EQ(login("s3cret"), 200);
  // The sixth failure had doubled 2000 to 4000, and the delay applies before the password is
  // looked at, so a correct one is not answered faster.
  EXPECT_EQ(time.sleptMs.back(), 4000);
  EXPECT_EQ(login("guess"), 401);
  // The count began again from zero, so this failure was a free one and added no fifth wait.
  EXPECT_EQ(time.sleptMs.size(), 4u);
}

// Sleeping on an event loop would hold up all other connections of that loop, so a login that is
// not due yet must leave it first. The flag on the writer stands for the thread the handler is
// called on.
TEST(HttpAuth, ALoginThatMustWaitIsHandedOffTheEventLoop) {
  FakeTime time;
  auto h = requireBasicAuth([](Request&, ResponseWriter& w) { w.writeHeader(200); }, "admin",
                            "s3cret", time.throttle());
  const auto login = [&](const std::string& password, bool onLoop) {
    Headers headers;
    headers.add("Authorization", "Basic " + b64("admin:" + password));
    auto r = makeRequest("GET", "/api/apps", headers, "", "10.0.0.5:1000");
    RecordingResponseWriter w;
    w.onLoop = onLoop;
    h(r, w);
    return w;
  };
  // The free failures are checked right away, on the loop.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("guess", true).status, 401);
  const auto handed = login("s3cret", true);
  EXPECT_TRUE(handed.handedOff);
  // Nothing may be written before the hand-over, since the request is still to be answered
  // elsewhere.
  EXPECT_FALSE(handed.wroteHeader);
  EXPECT_TRUE(time.sleptMs.empty());
  // Where waiting is fine it waits its turn, then gets in.
  EXPECT_EQ(login("s3cret", false).status, 200);
  // A wait of 500 and not 1000 shows that the handed-off attempt used up no turn; otherwise this
  // one would have queued behind it.
  EXPECT_EQ(time.sleptMs, (std::vector<long>{500}));
}

// The sleep function does nothing and the clock is moved by hand, so each expectation depends only
// on the turns taken so far.
TEST(HttpAuth, TurnsTakenWithoutWaiting) {
  LoginThrottle::Clock::time_point now{};
  LoginThrottle throttle(
      {.freeFailures = 1,
       .firstDelay = std::chrono::seconds(1),
       .maxDelay = std::chrono::seconds(3)},
      [&] { return now; }, [](LoginThrottle::Clock::duration) {});
  using Turn = LoginThrottle::Turn;
  EXPECT_EQ(throttle.tryTurn("a"), Turn::Now);
  // With one free failure, this one already puts the next turn of "a" a second away. Records are
  // kept per key, so "b" is untouched.
  throttle.failed("a");
  EXPECT_EQ(throttle.tryTurn("a"), Turn::Later);
  EXPECT_EQ(throttle.tryTurn("b"), Turn::Now);
  now += std::chrono::seconds(1);
  // Due now: taken, so the next one waits again.
  EXPECT_EQ(throttle.tryTurn("a"), Turn::Now);
  EXPECT_EQ(throttle.tryTurn("a"), Turn::Later);
  // Attempts waiting alongside queue their turns; once the next one is
  // further away than the cap, it is refused unchecked.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle.awaitTurn("a"));
  // The clock stands at 1 s. The turn just taken moved the next one to 2 s, and the three waiting
  // attempts took 2, 3 and 4 s. The next is at 5 s, which is 4 s away and beyond the cap of 3.
  EXPECT_EQ(throttle.tryTurn("a"), Turn::Refused);
}

TEST(HttpAuth, ParallelGuessesQueueAndTheQueueIsCapped) {
  // A clock that stands still: every turn is taken before any wait passes,
  // as when guesses arrive in parallel.
  LoginThrottle::Clock::time_point now{};
  std::vector<LoginThrottle::Clock::duration> waits;
  LoginThrottle frozen(
      {.freeFailures = 1,
       .firstDelay = std::chrono::seconds(1),
       .maxDelay = std::chrono::seconds(3)},
      [&] { return now; }, [&](LoginThrottle::Clock::duration d) { waits.push_back(d); });
  frozen.failed("a");
  EXPECT_TRUE(frozen.awaitTurn("a"));
  EXPECT_TRUE(frozen.awaitTurn("a"));
  EXPECT_TRUE(frozen.awaitTurn("a"));
  // The fourth would wait longer than the cap: refused unchecked.
  EXPECT_FALSE(frozen.awaitTurn("a"));
  // The waits grow by one second each and do not double, because there was only one failure: every
  // queued attempt takes the slot after the previous one. A wait equal to the cap is still
  // allowed.
  EXPECT_EQ(waits, (std::vector<LoginThrottle::Clock::duration>{
                       std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(3)}));
  EXPECT_TRUE(frozen.awaitTurn("b"));
}

}  // namespace
}  // namespace pb::http
