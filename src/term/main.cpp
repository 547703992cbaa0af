// SPDX-License-Identifier: Apache-2.0
// pb-term: serves a terminal in the browser. Everything but the wiring lives
// in pb_term_core.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <iostream>

#include "common/log.hpp"
#include "term/options.hpp"
#include "term/server.hpp"

extern char** environ;

int main(int argc, char** argv) {
  using namespace pb::term;
  auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << "pb-term: " << options.error().message() << "\n" << usageText();
    return 1;
  }
  if (options->help) {
    std::cout << usageText();
    return 0;
  }
  // A browser that goes away mid-write must end its session, not the server.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  if (auto taken = takeAuthToken(*options, environment); !taken) {
    std::cerr << "pb-term: " << taken.error().message() << "\n";
    return 1;
  }

  boost::asio::io_context ioc;
  Server server(ioc, *options, std::move(environment));
  if (auto listening = server.listen(); !listening) {
    std::cerr << "pb-term: " << listening.error().message() << "\n";
    return 1;
  }
  PB_LOG("pb-term: listening on {}:{}{}/", options->interface, server.port(), options->basePath);
  server.run();
  return 0;
}
