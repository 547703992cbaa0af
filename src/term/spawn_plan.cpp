// SPDX-License-Identifier: Apache-2.0
#include "term/spawn_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace pb::term {

namespace {

void setVariable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  // The '=' test keeps TERM from also removing TERMINFO=x; every duplicate goes, so one entry
  // remains.
  std::erase_if(env, [name](const std::string& entry) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
  env.push_back(std::string(name) + "=" + std::string(value));
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // Directories can pass X_OK too, hence the regular-file test.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string_view variable(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      // The view points into env's own string, so it holds only while env is unchanged.
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string>& base,
                                          std::optional<std::string_view> user) {
  std::vector<std::string> env = base;
  setVariable(env, "TERM", "xterm-256color");
  if (user) setVariable(env, "TTYD_USER", *user);
  return env;
}

Result<std::string> findProgram(const std::string& name, std::string_view searchPath) {
  if (name.empty()) return fail("empty program name");
  // Returned without checking that the file exists.
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  for (;;) {
    const size_t end = searchPath.find(':', start);
    // With "/bin::/opt", the second round has start and end both 5, so dir is empty.
    std::string dir(searchPath.substr(start, end == std::string_view::npos ? end : end - start));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return failf("{}: executable file not found in $PATH", name);
}

Result<SpawnPlan> makeSpawnPlan(const std::vector<std::string>& command,
                                const std::vector<std::string>& baseEnv,
                                std::optional<std::string_view> user, WindowSize size) {
  if (command.empty()) return fail("no command");
  std::string_view searchPath = variable(baseEnv, "PATH");
  // Serves the lookup only; the child's environment gains no PATH from it.
  if (searchPath.empty()) searchPath = "/usr/local/bin:/usr/bin:/bin";
  auto program = findProgram(command.front(), searchPath);
  if (!program) return std::unexpected(program.error());
  // argv[0] stays as given, while program holds the path found.
  return SpawnPlan{std::move(*program), command, childEnvironment(baseEnv, user), size};
}

}  // namespace pb::term
