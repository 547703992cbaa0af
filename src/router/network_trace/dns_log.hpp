// SPDX-License-Identifier: Apache-2.0
#pragma once
// The DNS server's query log as it writes it with serial numbers
// ("dnsmasq[PID]: SERIAL ADDR/PORT query[A] NAME from ADDR", then
// "forwarded", "reply", "cached" or "config" lines with the same serial),
// put together into one query each. Read from the pipe the router holds:
// the app has no way to write into it.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pb {

struct DnsQuery {
  std::string time;
  std::string client;  // the address the query came from
  int clientPort = 0;
  std::string name;
  std::string type;
  std::vector<std::string> answers;  // addresses only
  bool answered = false;             // an answer came, an error one included
};

struct DnsLogLine {
  unsigned long serial = 0;
  std::string client;
  int clientPort = 0;
  enum class Kind { Query, Answer, Other } kind = Kind::Other;
  std::string name;    // Query: the name asked for
  std::string type;    // Query: "A", "AAAA" …
  std::string answer;  // Answer: what the name is ("203.0.113.10", "NXDOMAIN", "<CNAME>" …)
};

// Nothing for a line that is not a query log line (start-up notes …).
std::optional<DnsLogLine> parseDnsLogLine(std::string_view line);

// True for an answer text that is an IPv4 or IPv6 address.
bool isAddressText(std::string_view text);

// Collects lines into queries; a query is complete once no line came for
// it within `settle` (a reply may span several lines), or when too many are open.
class DnsQueryAssembler {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(DnsQuery&&)>;

  DnsQueryAssembler(Sink sink, std::chrono::milliseconds settle = std::chrono::milliseconds(500),
                    size_t maxOpen = 4096);

  void line(std::string_view text, const std::string& time, Clock::time_point now);
  // Hands on the queries that have settled, all of them with `all`.
  void settle(Clock::time_point now, bool all = false);

 private:
  struct Open {
    DnsQuery query;
    Clock::time_point last;
  };
  Sink sink_;
  std::chrono::milliseconds settle_;
  size_t maxOpen_;
  std::map<unsigned long, Open> open_;
};

}  // namespace pb
