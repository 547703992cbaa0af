// SPDX-License-Identifier: Apache-2.0
#include "router/terminal/terminal_profile.hpp"

namespace pb {

namespace {

// The level a debug terminal reports: terminals are a level-2 tool.
constexpr std::string_view kLevel = "2";

// Runs as the profile is read, and its last lines print the banner, so the PB_ variables must be
// exported above it. The raw string carries dollar signs, quotes and backslashes to the shell
// unchanged. The functions have underscores because a portable shell function name cannot hold a
// hyphen; the aliases supply the hyphenated commands. pb_show_log takes the file, the message for
// a missing one and an optional -f. pb_dir is unset because a function's variables belong to the
// whole shell.
constexpr std::string_view kFunctions = R"PROFILE(
pb_help() {
  cat <<'PB_HELP'
Proofbed developer terminal

Start here:
  pb-status        app, version, address and level
  pb-logs          the application's output (pb-logs -f follows it)
  pb-audit         the sandbox audit events (pb-audit -f follows them)
  pb-log-files     the log files of this app
  pb-help          this help

Useful checks:
  ps               the processes of the sandbox
  ip addr; ip route
                   the app's network interfaces and routes
  ss -lntup        the ports the app listens on
  ls -la /data     the app's persistent data
PB_HELP
}

pb_status() {
  echo "App: $PB_APP_ID"
  echo "Version: $PB_APP_VERSION"
  echo "IP: $PB_APP_IP"
  echo "Level: L$PB_LEVEL"
  echo "Working directory: $(pwd)"
}

pb_show_log() {
  if [ ! -f "$1" ]; then
    echo "$2: $1"
    return 0
  fi
  if [ "$3" = "-f" ]; then
    tail -n 100 -f "$1"
  else
    tail -n 200 "$1"
  fi
}

pb_logs() {
  pb_show_log /data/proofbed-app.log "No application log yet" "$1"
}

pb_audit() {
  pb_show_log /data/pb-audit.log "No audit log yet" "$1"
}

pb_log_files() {
  echo "/data:"
  find /data -maxdepth 2 -type f 2>/dev/null | sort
  for pb_dir in "/$PB_APP_ID/log" "/$PB_APP_ID/.pkg/log"; do
    if [ -d "$pb_dir" ]; then
      echo "$pb_dir:"
      find "$pb_dir" -maxdepth 2 -type f 2>/dev/null | sort
    fi
  done
  unset pb_dir
}

alias pb-help=pb_help
alias pb-status=pb_status
alias pb-logs=pb_logs
alias pb-audit=pb_audit
alias pb-log-files=pb_log_files

printf '\033[1;36mProofbed Developer Terminal\033[0m — %s %s (L%s)\n' "$PB_APP_ID" "$PB_APP_VERSION" "$PB_LEVEL"
echo "Type pb-help for commands. Start with: pb-status; pb-logs"
)PROFILE";

}  // namespace

// For example, a"b$c becomes "a\"b\$c", and empty text becomes a pair of quotes, still one word.
// Other bytes, line ends included, are copied as they are.
std::string shellDoubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '$' || c == '`' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string terminalEnv(const InstalledApp& app) {
  std::string out = "# Proofbed developer terminal profile\n";
  // The app's fields are quoted because the shell runs this text: an id holding $(ls) is exported
  // as those characters and not executed.
  out += "export PB_APP_ID=" + shellDoubleQuoted(app.ID) + "\n";
  out += "export PB_APP_VERSION=" + shellDoubleQuoted(app.Version) + "\n";
  out += "export PB_APP_IP=" + shellDoubleQuoted(app.IP) + "\n";
  out += "export PB_LEVEL=" + shellDoubleQuoted(kLevel) + "\n";
  // Expanded at every prompt; the id comes in through the variable, so no
  // character of it is taken as shell syntax.
  out += "PS1='[Proofbed:${PB_APP_ID}] ${PWD} # '\n";
  // Comes last, since the banner in it already uses the variables exported above.
  out += kFunctions;
  return out;
}

}  // namespace pb
