// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "router/audit/network_summary.hpp"
#include "router/network_trace/dns_log.hpp"
#include "router/network_trace/dns_server.hpp"
#include "router/network_trace/network_recorder.hpp"
#include "router/network_trace/trace_writer.hpp"

namespace pb {
namespace {

using Clock = std::chrono::steady_clock;

TEST(DnsLog, LinesOfTheQueryLogAreRead) {
  // In this format the serial (5) and the client with its port come before the verb. The query
  // type sits in brackets after the word query, and the name follows it.
  const auto query = parseDnsLogLine(
      "dnsmasq[20883]: 5 172.18.50.11/42243 query[AAAA] example.test from 172.18.50.11");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->kind, DnsLogLine::Kind::Query);
  EXPECT_EQ((std::tuple(query->serial, query->client, query->type, query->name)),
            std::tuple(5ul, "172.18.50.11", "AAAA", "example.test"));
  // The same line may carry a syslog date in front of the tag, so the parser cannot rely on the
  // tag being at column one.
  const auto reply = parseDnsLogLine(
      "Jan  4 20:10:00 dnsmasq[1]: 5 172.18.50.11/42243 reply example.test is 203.0.113.10");
  ASSERT_TRUE(reply);
  EXPECT_EQ((std::tuple(reply->kind, reply->answer)),
            std::tuple(DnsLogLine::Kind::Answer, "203.0.113.10"));
  // Lines without a query's serial and client are rejected. The last one has a serial and a query,
  // but "noport" lacks the slash and port, so a partly matching line gives no record either.
  for (const char* line : {"dnsmasq[1]: started, version 2.90 cachesize 150",
                           "dnsmasq[1]: using nameserver 192.0.2.53#53", "no tag at all",
                           "dnsmasq[1]: 5 noport query[A] x from y"}) {
    EXPECT_FALSE(parseDnsLogLine(line)) << line;
  }
}

TEST(DnsLog, AQueryCollectsItsAnswersUntilItSettles) {
  std::vector<DnsQuery> done;
  // A finished query is handed over through the callback once it has settled, here after 100 ms.
  // Time is passed in with each call, so the test moves the clock without sleeping.
  DnsQueryAssembler assembler([&](DnsQuery&& q) { done.push_back(std::move(q)); },
                              std::chrono::milliseconds(100));
  const auto t0 = Clock::now();
  assembler.line("dnsmasq[1]: 1 10.0.0.11/1 query[A] a.test from 10.0.0.11", "t1", t0);
  // Serial 2 is interleaved with serial 1 to show that lines are grouped by their query and not by
  // their neighbours.
  assembler.line("dnsmasq[1]: 2 10.0.0.11/2 query[A] gone.test from 10.0.0.11", "t2", t0);
  assembler.line("dnsmasq[1]: 1 10.0.0.11/1 forwarded a.test to 192.0.2.53", "t1", t0);
  // A CNAME marker is not an address, so it leaves no entry in the answers. The addresses that
  // follow are logged under b.test, yet they still belong to the query for a.test because they
  // share serial 1.
  assembler.line("dnsmasq[1]: 1 10.0.0.11/1 reply a.test is <CNAME>", "t1", t0);
  assembler.line("dnsmasq[1]: 1 10.0.0.11/1 reply b.test is 192.0.2.7", "t1", t0);
  assembler.line("dnsmasq[1]: 1 10.0.0.11/1 reply b.test is 192.0.2.8", "t1", t0);
  // At 50 ms the 100 ms wait has not run out, so even the query that already has answers is held
  // back for more.
  assembler.settle(t0 + std::chrono::milliseconds(50));
  EXPECT_TRUE(done.empty());
  // At 150 ms both queries are released, the unanswered one included; otherwise a failed lookup
  // would leave no trace.
  assembler.settle(t0 + std::chrono::milliseconds(150));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].answers, (std::vector<std::string>{"192.0.2.7", "192.0.2.8"}));
  EXPECT_TRUE(done[0].answered);
  // No answer ever came: the server found no upstream.
  EXPECT_EQ((std::tuple(done[1].name, done[1].answered)), std::tuple("gone.test", false));
}

TEST(DnsServer, BindsTheBridgeOnlyAndAsksTheGivenUpstreams) {
  const auto argv = dnsmasqArguments({.listenAddress = "172.18.50.2", .upstreams = {"192.0.2.53"}});
  // The null configuration file and --no-resolv keep the host's own dnsmasq settings and resolvers
  // out. Binding to the given address leaves port 53 on other addresses free, and
  // --log-queries=extra adds the serial and client port that parseDnsLogLine needs.
  for (const char* wanted : {"--conf-file=/dev/null", "--no-resolv", "--bind-interfaces",
                             "--listen-address=172.18.50.2", "--except-interface=lo",
                             "--log-queries=extra", "--log-facility=-", "--server=192.0.2.53"}) {
    EXPECT_NE(std::find(argv.begin(), argv.end(), wanted), argv.end()) << wanted;
  }
  // The router's own addresses must be left out of the upstreams, or the DNS server could forward
  // queries to itself in a loop.
  const std::vector<std::string> own = {"172.18.50.1", "172.18.50.2"};
  const std::string conf = "# x\nnameserver 10.0.0.1\nnameserver 172.18.50.2\nsearch lan\n";
  EXPECT_EQ(dnsUpstreams("", conf, own), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(dnsUpstreams("192.0.2.1, 192.0.2.2 172.18.50.1", conf, own),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
}

class TraceWriterTest : public testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's files.
  std::string dir = testing::TempDir() + "/pb-net-" + std::to_string(::getpid());
  std::string path = dir + "/network.log";
  void SetUp() override {
    // Tests in one process share this directory, so the files of the previous one must go first or
    // their lines would be counted again.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  // Reads a trace back in file order. Lines that do not parse are skipped and a file that cannot
  // be opened gives an empty list, so the tests check sizes before they index.
  std::vector<NetworkTraceRecord> lines(const std::string& file) {
    std::vector<NetworkTraceRecord> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (auto r = parseNetworkTraceRecord(line)) out.push_back(*r);
    }
    return out;
  }
};

TEST_F(TraceWriterTest, PastItsBoundADestinationIsFoldedWithTheCountAndSums) {
  // Two lines per destination are written as they come; later ones are gathered into a single
  // line, written once the 10 second interval has passed.
  NetworkTraceWriter writer(path, {.perDestination = 2, .foldEvery = std::chrono::seconds(10)});
  const auto t0 = Clock::now();
  // Seconds 00 and 01 get lines of their own, while 02 to 09 are held back for folding.
  for (int i = 0; i < 10; ++i) {
    writer.add({.time = "2027-01-04T20:00:0" + std::to_string(i) + "Z",
                .protocol = "udp",
                .address = "192.0.2.1",
                .port = 9,
                .bytesOut = 10},
               t0);
  }
  // A different address has its own allowance, so it is written at once: 2 + 1 = 3 lines.
  writer.add({.time = "2027-01-04T20:00:10Z", .protocol = "udp", .address = "192.0.2.2"}, t0);
  EXPECT_EQ(lines(path).size(), 3u);
  // Eleven seconds is past the folding interval, so the flush writes the pending line.
  writer.flush(t0 + std::chrono::seconds(11), "2027-01-04T20:00:11Z");
  const auto all = lines(path);
  ASSERT_EQ(all.size(), 4u);
  // Eight folded records of 10 bytes give 80. The line spans the first to the last record folded,
  // and not the two written before them or the time of the flush.
  EXPECT_EQ((std::tuple(all[3].folded, all[3].bytesOut, all[3].time, all[3].end)),
            std::tuple(8u, 80u, "2027-01-04T20:00:02Z", "2027-01-04T20:00:09Z"));
}

TEST_F(TraceWriterTest, BeyondTheBudgetLinesAreCountedAndTheFileRotates) {
  // With no refill and a burst of 3, the budget is spent after three records however long the test
  // takes. The small size limit forces a rotation within these few lines.
  NetworkTraceWriter writer(path, {.perSecond = 0, .burst = 3, .rotateBytes = 250});
  const auto t0 = Clock::now();
  for (int port = 1; port <= 10; ++port) {
    writer.add({.time = "t", .protocol = "tcp", .address = "192.0.2.1", .port = port}, t0);
  }
  // A mark is written although the budget is spent, and the count of dropped records goes out
  // ahead of it, so the gap shows in its place before the stop.
  writer.mark({.time = "t2", .kind = std::string(kNetKindStop)}, t0);
  // The rotated file holds the older lines, so it is read first to restore the order of writing.
  auto all = lines(path + ".old");
  const auto current = lines(path);
  all.insert(all.end(), current.begin(), current.end());
  // Three admitted, seven counted, the stop; the oldest went with the rotation.
  ASSERT_GE(all.size(), 3u);
  const auto& counted = all[all.size() - 2];
  EXPECT_EQ((std::tuple(counted.kind, counted.notRecorded)), std::tuple("not_recorded", 7u));
  EXPECT_EQ(all.back().kind, "stop");
  EXPECT_TRUE(std::filesystem::exists(path + ".old"));
}

// The flag rules, one case each: what a reviewer must see at once, and what they must not be
// shown for.
TEST(NetworkSummary, FlagRules) {
  // The lookup precedes the connections below by five seconds and gives the address that some of
  // them use. The stop and start records fall between the two, at seconds 1 and 2.
  const NetworkTraceRecord lookup{.time = "2027-01-04T20:00:00Z",
                                  .kind = std::string(kNetKindQuery),
                                  .name = "example.test",
                                  .queryType = "A",
                                  .answers = {"203.0.113.10"},
                                  .answered = true};
  auto conn = [](std::string address, int port, std::string name = "", std::string source = "app") {
    return NetworkTraceRecord{.time = "2027-01-04T20:00:05Z",
                              .source = source,
                              .name = name,
                              .protocol = "udp",
                              .address = address,
                              .port = port};
  };
  struct Case {
    const char* what;
    std::vector<NetworkTraceRecord> records;
    std::vector<std::pair<std::string, std::string>> flags;
  };
  const NetworkTraceRecord stop{.time = "2027-01-04T20:00:01Z", .kind = std::string(kNetKindStop)};
  const NetworkTraceRecord start{.time = "2027-01-04T20:00:02Z",
                                 .kind = std::string(kNetKindStart)};
  // For an app, an address that no lookup returned counts as hard-coded; a match by address is
  // enough even if the connection carries no name. Port 53 or 853 elsewhere raises the DNS flag
  // instead of the hard-coded one, whereas a LAN address can raise two flags at once. A host run
  // is held to the private-address rule but not to the lookup rules, and terminal traffic raises
  // no flag. After a stop, the flag names the destination by its name if it has one.
  const std::vector<Case> cases = {
      {"looked up by name", {lookup, conn("203.0.113.10", 80, "example.test")}, {}},
      {"looked up, name not carried", {lookup, conn("203.0.113.10", 80)}, {}},
      {"hard-coded", {conn("198.51.100.7", 443)}, {{kFlagHardCoded, "198.51.100.7"}}},
      {"DNS elsewhere", {conn("192.0.2.53", 53)}, {{kFlagOtherDns, "192.0.2.53"}}},
      {"DNS over TLS elsewhere", {conn("192.0.2.53", 853)}, {{kFlagOtherDns, "192.0.2.53"}}},
      {"the router's own DNS",
       {[&] {
         auto r = conn("172.18.50.2", 53);
         // Without this mark, port 53 on this address would look like DNS elsewhere.
         r.toRouter = true;
         return r;
       }()},
       {}},
      {"LAN",
       {conn("192.168.1.1", 80)},
       {{kFlagHardCoded, "192.168.1.1"}, {kFlagPrivate, "192.168.1.1"}}},
      {"host run: no lookups to hold it to",
       {conn("10.1.2.3", 53, "", "host")},
       {{kFlagPrivate, "10.1.2.3"}}},
      {"after a stop",
       {lookup, stop, conn("203.0.113.10", 80, "example.test")},
       {{kFlagAfterStop, "example.test"}}},
      {"typed in the debug terminal", {conn("192.168.1.1", 53, "", "terminal")}, {}},
      {"stopped, then started again",
       {lookup, stop, start, conn("203.0.113.10", 80, "example.test")},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : summarizeNetwork(c.records, {}).flags)
      got.emplace_back(f.kind, f.destination);
    // Both sides are sorted because the order of the flags is not part of what is checked; a
    // missing, extra or repeated flag still fails.
    std::sort(got.begin(), got.end());
    auto want = c.flags;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(NetworkSummary, DestinationsAddUpFoldedLinesAndOpenConnections) {
  // Two addresses under one name must merge into one destination. The second record stands for
  // five connections, not for one with five more.
  const std::vector<NetworkTraceRecord> records = {{.time = "2027-01-04T20:00:00Z",
                                                    .name = "a.test",
                                                    .protocol = "tcp",
                                                    .address = "192.0.2.1",
                                                    .port = 80,
                                                    .end = "2027-01-04T20:00:01Z",
                                                    .bytesOut = 10,
                                                    .bytesIn = 100},
                                                   {.time = "2027-01-04T20:00:02Z",
                                                    .name = "a.test",
                                                    .protocol = "tcp",
                                                    .address = "192.0.2.2",
                                                    .port = 80,
                                                    .end = "2027-01-04T20:00:09Z",
                                                    .bytesOut = 30,
                                                    .bytesIn = 300,
                                                    .folded = 5}};
  // The second argument holds connections that are still open, which have no end time yet.
  const NetworkSummary s = summarizeNetwork(records, {{.time = "2027-01-04T20:00:10Z",
                                                       .name = "a.test",
                                                       .protocol = "tcp",
                                                       .address = "192.0.2.1",
                                                       .port = 443,
                                                       .bytesIn = 1}});
  ASSERT_EQ(s.destinations.size(), 1u);
  const auto& d = s.destinations[0];
  // Connections are 1 + 5 + 1 open = 7, bytes out 10 + 30 = 40 and bytes in 100 + 300 + 1 = 401.
  // The open connection's start is later than any end, so it sets the last time.
  EXPECT_EQ((std::tuple(d.connections, d.open, d.bytesOut, d.bytesIn, d.first, d.last)),
            std::tuple(7u, 1u, 40u, 401u, "2027-01-04T20:00:00Z", "2027-01-04T20:00:10Z"));
  // A service is listed once, in the order first seen, although tcp/80 occurs in two records.
  EXPECT_EQ(d.services, (std::vector<std::string>{"tcp/80", "tcp/443"}));
  // Five connections share one line, so four of them have no line of their own.
  EXPECT_EQ(s.folded, 4u);
}

TEST(NetworkSummary, PrivateRanges) {
  for (const char* address : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.0.1",
                              "169.254.1.1", "100.64.0.1", "fd00::1", "fe80::1"}) {
    EXPECT_TRUE(isPrivateAddress(address)) << address;
  }
  for (const char* address : {"172.32.0.1", "203.0.113.10", "8.8.8.8", "2001:db8::1", "nonsense"}) {
    EXPECT_FALSE(isPrivateAddress(address)) << address;
  }
}

}  // namespace
}  // namespace pb

namespace pb {
namespace {

TEST_F(TraceWriterTest, TheRecorderTellsTheOperatorsTrafficAndTheHostRunsApart) {
  // Both runs write to the same path here, so one list shows their lines in the order of the
  // calls.
  NetworkRecorder recorder(
      {.tracePath = [&](const std::string&) { return path; }, .routerAddresses = {"172.18.50.2"}});
  // An app is recognised by its client address, a host run by the mark on its connections. Both
  // must be registered before their traffic arrives.
  recorder.started("demo", "172.18.50.11");
  recorder.startedOnHost("l2", hostRunMark(12));
  const ConnectionEvent typed{.source = "172.18.50.11",
                              .sourcePort = 40000,
                              .destination = "172.18.50.2",
                              .protocol = IPPROTO_UDP,
                              .port = 53,
                              .mark = terminalMark(11)};
  // The DNS log carries no mark, so this sighting has to come before the query: it ties client
  // port 40000 to the terminal.
  recorder.seenInApp("demo", typed);
  recorder.query({.time = "2027-01-04T20:00:00Z",
                  .client = "172.18.50.11",
                  .clientPort = 40000,
                  .name = "a.test",
                  .type = "A",
                  .answers = {"192.0.2.9"},
                  .answered = true});
  // Port 40001 was not seen with a terminal mark, so this lookup is the app's.
  recorder.query({.time = "2027-01-04T20:00:00Z",
                  .client = "172.18.50.11",
                  .clientPort = 40001,
                  .name = "b.test",
                  .type = "A",
                  .answers = {"192.0.2.8"},
                  .answered = true});
  // The end still belongs to the terminal, and it also releases the port. The repeated event
  // carries the same mark yet is recorded as the app's, so the remembered port decides and not the
  // mark.
  ConnectionEvent ended = typed;
  ended.ended = true;
  recorder.connection(ended);
  // The same port once more after the end: the app's, whatever it reuses.
  recorder.connection(ended);
  recorder.connection({.ended = true,
                       .source = "172.18.50.11",
                       .destination = "192.0.2.8",
                       .protocol = IPPROTO_TCP,
                       .port = 443});
  recorder.connection({.ended = true,
                       .source = "10.0.0.5",
                       .destination = "192.0.2.7",
                       .protocol = IPPROTO_TCP,
                       .port = 80,
                       .mark = hostRunMark(12)});
  // Neither the source nor a mark matches a run, so this leaves no line.
  recorder.connection({.ended = true, .source = "10.0.0.6", .destination = "192.0.2.7"});
  std::vector<std::string> got;
  for (const auto& r : lines(path)) {
    // Start records have no destination, which is why their expected strings end in a space.
    got.push_back(r.kind + " " + r.source + " " + destinationOf(r) + (r.toRouter ? " router" : ""));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "start app ", "start host ", "dns terminal a.test", "dns app b.test",
                     "connection terminal 172.18.50.2 router", "connection app 172.18.50.2 router",
                     "connection app b.test", "connection host 192.0.2.7"}));
  EXPECT_EQ(recorder.destinations("demo"), 2u);
}

}  // namespace
}  // namespace pb
