// SPDX-License-Identifier: Apache-2.0
#include "cli/program.hpp"

#include "cli/client_commands.hpp"
#include "cli/review_command.hpp"

namespace pb::cli {

namespace {

// Chooses what the program does from its first word and turns the outcome into an exit status. run
// prints this text on stdout when help was asked for, and on stderr when the command is missing or
// unknown. Client commands and review do their own work and printing; run only passes them the
// console.
std::string usage() {
  return "usage:\n" + clientUsage() +
         "  proofbed review PACKAGE.vpk [-o DIR] [--level 0|1|2] [--seconds N] [--get PATH]...\n"
         "                  [--terminal-script FILE]\n"
         "options of every client command: --url URL --user NAME --password-file FILE\n"
         "  (else PB_URL, PB_USER, PB_PASSWORD_FILE, else ~/.config/proofbed/client.conf,\n"
         "  /etc/proofbed/client.conf); --password-insecure PASSWORD puts it on the command line\n"
         "exit status: 0 done, 1 refused by the router, 2 usage error, 3 router unreachable\n"
         "see proofbed(1)\n";
}

}  // namespace

// The words must not include the program name: words[0] is taken as the command.
int run(const std::vector<std::string>& words) {
  Console console = Console::standard();
  if (words.empty()) {
    console.err << usage();
    return static_cast<int>(ExitStatus::Usage);
  }
  const std::string& command = words[0];
  if (command == "help" || command == "--help" || command == "-h") {
    console.out << usage();
    return 0;
  }
  // Review gets the words after its name, while a client command gets the whole list, its own name
  // included.
  if (command == "review") return runReviewCommand({words.begin() + 1, words.end()}, console);
  if (isClientCommand(command)) {
    return static_cast<int>(runClientCommand(words, console, defaultConnectionSources()));
  }
  console.err << "proofbed: unknown command " << command << "\n" << usage();
  return static_cast<int>(ExitStatus::Usage);
}

}  // namespace pb::cli
