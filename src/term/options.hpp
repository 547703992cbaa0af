// SPDX-License-Identifier: Apache-2.0
#pragma once
// pb-term's command line. The router starts it with the options below and
// the command to run for every browser connection after them; the option
// forms are the usual long/short ones ("--port 8101", "--port=8101", "-p 8101",
// "-p8101"), and the options end at the first word that is not one, or at "--".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pb::term {

struct Options {
  std::string interface = "0.0.0.0";  // an IP address
  uint16_t port = 7681;               // 0: any free port
  std::string basePath;               // "" or "/a/b", never with a trailing slash
  std::string authHeader;             // empty: no header required
  // The only value of the auth header admitted (from the environment, see
  // auth_token.hpp); empty: any value, which then names the client.
  std::string authToken;
  bool writable = false;    // browser input reaches the command
  unsigned maxClients = 0;  // 0: no limit
  // How long a session is kept for its client once no browser shows it;
  // 0 hangs it up as soon as the last one goes.
  std::chrono::milliseconds detachTimeout = std::chrono::minutes(30);
  bool help = false;
  std::vector<std::string> command;
};

// Parses the arguments after the program name; the error names the option.
Result<Options> parseOptions(const std::vector<std::string>& arguments);

// Moves the auth token out of ENVIRONMENT (the server's own, which its
// commands inherit) into OPTIONS; a token without --auth-header is an error.
Status takeAuthToken(Options& options, std::vector<std::string>& environment);

std::string usageText();

}  // namespace pb::term
