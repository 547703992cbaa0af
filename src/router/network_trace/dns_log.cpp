// SPDX-License-Identifier: Apache-2.0
#include "router/network_trace/dns_log.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace pb {

namespace {

// The next blank-separated word of `rest`, taken off it.
std::string_view word(std::string_view& rest) {
  const size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const size_t end = rest.find(' ');
  // Without a further blank `end` is npos, and substr then takes everything left, so the last word
  // of a line needs no case of its own.
  const std::string_view w = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return w;
}

}  // namespace

bool isAddressText(std::string_view text) {
  // inet_pton reads up to a terminating NUL, which a string_view does not promise, hence the copy.
  // The 16 bytes hold the larger, IPv6 form.
  const std::string s(text);
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, s.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, s.c_str(), buffer) == 1;
}

std::optional<DnsLogLine> parseDnsLogLine(std::string_view line) {
  // The program's tag, and with a file a time stamp before it: skip to ": ".
  const size_t tag = line.find("]: ");
  if (tag == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(tag + 3);
  DnsLogLine out;
  const std::string_view serial = word(rest);
  const auto [ptr, ec] = std::from_chars(serial.data(), serial.data() + serial.size(), out.serial);
  // The whole word must be a number: "57" passes, while "57x" or a word of a start-up note rejects
  // the line.
  if (ec != std::errc() || ptr != serial.data() + serial.size() || serial.empty()) {
    return std::nullopt;
  }
  const std::string_view client = word(rest);
  const size_t slash = client.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  out.client = std::string(client.substr(0, slash));
  const std::string_view port = client.substr(slash + 1);
  (void)std::from_chars(port.data(), port.data() + port.size(), out.clientPort);
  const std::string_view action = word(rest);
  if (action.starts_with("query[") && action.ends_with("]")) {
    out.kind = DnsLogLine::Kind::Query;
    // "query[" takes 6 characters and "]" one more: "query[AAAA]" has 11, so 4 are kept, "AAAA".
    out.type = std::string(action.substr(6, action.size() - 7));
    out.name = std::string(word(rest));
  } else if (action == "reply" || action == "cached" || action == "config" ||
             action == "/etc/hosts") {
    out.kind = DnsLogLine::Kind::Answer;
    out.name = std::string(word(rest));
    if (word(rest) != "is") return std::nullopt;
    out.answer = std::string(word(rest));
  }
  // Other actions, such as "forwarded", are returned too, with kind Other and no name; the
  // assembler uses them as a sign of life for their serial.
  return out;
}

DnsQueryAssembler::DnsQueryAssembler(Sink sink, std::chrono::milliseconds settle, size_t maxOpen)
    : sink_(std::move(sink)), settle_(settle), maxOpen_(maxOpen) {}

void DnsQueryAssembler::line(std::string_view text, const std::string& time,
                             Clock::time_point now) {
  auto parsed = parseDnsLogLine(text);
  if (!parsed) return;
  if (parsed->kind == DnsLogLine::Kind::Query) {
    // A serial seen again is a new query: the server counts from 1 at each start.
    if (auto old = open_.find(parsed->serial); old != open_.end()) {
      sink_(std::move(old->second.query));
      open_.erase(old);
    }
    // At the limit every open query is handed on, settled or not; answers that come for them later
    // find no entry and are dropped.
    if (open_.size() >= maxOpen_) settle(now, true);
    open_[parsed->serial] = {{.time = time,
                              .client = std::move(parsed->client),
                              .clientPort = parsed->clientPort,
                              .name = std::move(parsed->name),
                              .type = std::move(parsed->type),
                              .answers = {}},
                             now};
    return;
  }
  const auto found = open_.find(parsed->serial);
  if (found == open_.end()) return;
  // Any line with this serial restarts the settle time, not just an answer.
  found->second.last = now;
  if (parsed->kind != DnsLogLine::Kind::Answer) return;
  DnsQuery& query = found->second.query;
  // Set before the address check, so "NXDOMAIN" or "<CNAME>" marks the query answered yet adds no
  // address.
  query.answered = true;
  if (isAddressText(parsed->answer)) query.answers.push_back(std::move(parsed->answer));
}

void DnsQueryAssembler::settle(Clock::time_point now, bool all) {
  // Goes in order of serial, not of time. The sink runs in the middle of the walk, so it must not
  // call back into this object.
  for (auto it = open_.begin(); it != open_.end();) {
    if (all || now - it->second.last >= settle_) {
      sink_(std::move(it->second.query));
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace pb
