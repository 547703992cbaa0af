// SPDX-License-Identifier: Apache-2.0
#include "cli/client_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "cli/api.hpp"
#include "cli/progress.hpp"
#include "cli/table.hpp"
#include "common/file_bytes.hpp"

namespace pb::cli {

namespace {

constexpr auto kInstallTimeout = std::chrono::seconds(900);
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
constexpr auto kFollowInterval = std::chrono::milliseconds(500);
constexpr size_t kAuditLimitMax = 1000;

struct Context {
  const Arguments& args;
  const HttpClient& client;
  Console& console;
  const std::vector<std::string>& operands() const { return args.positional(); }
};

using Handler = std::function<Outcome<void>(Context&)>;

struct Command {
  std::string name;
  std::string operands;  // for the usage text
  size_t minOperands;
  size_t maxOperands;
  std::vector<OptionRule> options;
  Handler run;
};

const OptionRule kJson{"json", 0, false};

std::string text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

std::string levelText(const Json& app) {
  return app.contains("runtime_mode") ? "L" + text(app["runtime_mode"]) : "";
}

std::string coloured(const Console& console, const std::string& state) {
  if (!console.colour) return state;
  const char* code = state == "running" ? "32" : state == "stopped" ? "" : "33";
  return *code ? fmt::format("\033[{}m{}\033[0m", code, state) : state;
}

Outcome<void> writeOutput(Context& c, const std::string& path, const std::string& bytes) {
  if (path == "-") {
    c.console.out << bytes;
    return {};
  }
  if (auto written = replaceFileAtomically(path, bytes); !written) {
    return std::unexpected(Failure{ExitStatus::Refused, written.error().message()});
  }
  return {};
}

Outcome<Json> appRecords(const HttpClient& client) {
  auto data = callApi(client.get("/api/apps"));
  if (!data) return data;
  return data->is_object() ? *data : Json::object();
}

// The app's record, or the refusal a user expects for a name that is not installed.
Outcome<Json> installedApp(const HttpClient& client, const std::string& id) {
  auto apps = appRecords(client);
  if (!apps) return apps;
  if (!apps->contains(id)) return refused("app not found: " + id);
  return (*apps)[id];
}

Outcome<void> printStatus(Context& c) {
  auto system = callApi(c.client.get("/api/system"));
  if (!system) return std::unexpected(system.error());
  auto apps = appRecords(c.client);
  if (!apps) return std::unexpected(apps.error());
  const auto running = std::count_if(apps->begin(), apps->end(), [](const Json& app) {
    return app.value("state", std::string()) == "running";
  });
  Json status = *system;
  status["apps"] = apps->size();
  status["running"] = running;
  if (c.args.has("json")) {
    c.console.out << status.dump(2) << "\n";
    return {};
  }
  std::vector<Row> rows;
  rows.push_back({"router", c.client.connection().url});
  for (const auto& [key, value] : system->items()) rows.push_back({key, text(value)});
  rows.push_back({"apps", fmt::format("{} installed, {} running", apps->size(), running)});
  const std::string table = renderTable({"", ""}, rows);
  c.console.out << table.substr(table.find('\n') + 1);
  return {};
}

Outcome<void> listApps(Context& c) {
  auto apps = appRecords(c.client);
  if (!apps) return std::unexpected(apps.error());
  if (c.args.has("json")) {
    c.console.out << apps->dump(2) << "\n";
    return {};
  }
  std::vector<Row> rows;
  for (const auto& [id, app] : apps->items()) {
    rows.push_back({id, text(app.value("name", Json())), text(app.value("version", Json())),
                    coloured(c.console, text(app.value("state", Json()))), levelText(app),
                    text(app.value("ip", Json())),
                    text(app.value("manifest_signature_status", Json()))});
  }
  if (rows.empty()) {
    c.console.err << "no apps installed\n";
    return {};
  }
  c.console.out << renderTable({"ID", "NAME", "VERSION", "STATE", "LEVEL", "IP", "SIGNATURE"},
                               rows);
  return {};
}

bool isURL(const std::string& word) {
  return word.starts_with("http://") || word.starts_with("https://");
}

Outcome<void> install(Context& c) {
  const std::string& source = c.operands()[0];
  Outcome<Json> data = Json();
  if (isURL(source)) {
    ProgressBar bar(c.console.err, c.console.progressOnStderr);
    bar.phase("downloading and installing " + source);
    data = callApi(c.client.postJson("/api/install-url", {}, Json{{"url", source}}.dump(),
                                     within(kInstallTimeout)));
  } else {
    if (::access(source.c_str(), R_OK) != 0) {
      return usageError(fmt::format("{}: {}", source, errnoText(errno)));
    }
    ProgressBar bar(c.console.err, c.console.progressOnStderr);
    const RequestOptions options{.timeout = kInstallTimeout,
                                 .progress = [&bar](uint64_t sent, uint64_t total) {
                                   if (total == 0 || sent < total) {
                                     bar.update("upload", sent, total);
                                   } else {
                                     bar.phase("installing");
                                   }
                                 }};
    data = callApi(c.client.postFile("/api/install", "pkg", source, options));
  }
  if (!data) return std::unexpected(data.error());
  if (c.args.has("json")) {
    c.console.out << data->dump(2) << "\n";
    return {};
  }
  // An upload answers the install result; a download wraps it with its source.
  const Json& result = data->contains("app") ? (*data)["app"] : *data;
  c.console.out << fmt::format("installed {} {}\n", text(result.value("AppID", Json())),
                               text(result.value("Version", Json())));
  return {};
}

Handler appAction(std::string path, std::string done) {
  return [path = std::move(path), done = std::move(done)](Context& c) -> Outcome<void> {
    const std::string& id = c.operands()[0];
    auto data = callApi(c.client.post(path, {{"app", id}}, within(std::chrono::seconds(300))));
    if (!data) return std::unexpected(data.error());
    c.console.out << done << " " << id << "\n";
    return {};
  };
}

Outcome<void> restart(Context& c) {
  const std::string& id = c.operands()[0];
  auto app = installedApp(c.client, id);
  if (!app) return std::unexpected(app.error());
  const RequestOptions options = within(std::chrono::seconds(300));
  if (app->value("state", std::string()) == "running") {
    auto stopped = callApi(c.client.post("/api/stop", {{"app", id}}, options));
    if (!stopped) return std::unexpected(stopped.error());
  }
  auto started = callApi(c.client.post("/api/start", {{"app", id}}, options));
  if (!started) return std::unexpected(started.error());
  c.console.out << "restarted " << id << "\n";
  return {};
}

std::string auditLine(const Json& entry) {
  std::string command = text(entry.value("cmd", Json()));
  if (const auto args = entry.value("args", Json()); args.is_array()) {
    for (const auto& arg : args) command += " " + text(arg);
  }
  std::string line = fmt::format("{}  {}  {}", text(entry.value("ts", Json())), command,
                                 text(entry.value("result", Json())));
  if (const std::string reason = text(entry.value("reason", Json())); !reason.empty()) {
    line += "  (" + reason + ")";
  }
  return line;
}

Outcome<std::vector<Json>> auditEntries(const HttpClient& client, const std::string& id,
                                        size_t limit) {
  auto data = callApi(client.get("/api/audit", {{"app", id}, {"limit", std::to_string(limit)}}));
  if (!data) return std::unexpected(data.error());
  std::vector<Json> entries;
  if (data->is_object() && (*data)["data"].is_array()) {
    for (const auto& entry : (*data)["data"]) entries.push_back(entry);
  }
  return entries;
}

// The entries after the last one already shown; all of them when it is no
// longer among them (the log was cleared, rotated or grew past the window).
size_t firstUnseen(const std::vector<Json>& entries, const std::optional<Json>& lastShown) {
  if (!lastShown) return 0;
  for (size_t i = entries.size(); i > 0; --i) {
    if (entries[i - 1] == *lastShown) return i;
  }
  return 0;
}

Outcome<void> logs(Context& c) {
  const std::string& id = c.operands()[0];
  if (auto app = installedApp(c.client, id); !app) return std::unexpected(app.error());
  size_t lines = 100;
  if (auto n = c.args.value("lines")) {
    lines = static_cast<size_t>(std::clamp(std::atoll(n->c_str()), 1LL, 1000LL));
  }
  const bool follow = c.args.has("follow");
  std::optional<Json> lastShown;
  for (bool first = true;; first = false) {
    auto entries = auditEntries(c.client, id, first ? lines : kAuditLimitMax);
    if (!entries) return std::unexpected(entries.error());
    for (size_t i = firstUnseen(*entries, lastShown); i < entries->size(); ++i) {
      const Json& entry = (*entries)[i];
      c.console.out << (c.args.has("json") ? entry.dump() : auditLine(entry)) << "\n";
    }
    c.console.out.flush();
    if (!entries->empty()) lastShown = entries->back();
    if (!follow) return {};
    std::this_thread::sleep_for(kFollowInterval);
  }
}

Outcome<void> report(Context& c) {
  const std::string& id = c.operands()[0];
  const bool html = c.args.has("html");
  Query query{{"app", id}};
  if (html) query["format"] = "html";
  auto reply = c.client.get("/api/audit-report", query, within(kDownloadTimeout));
  if (!reply) return std::unexpected(reply.error());
  std::string body;
  if (html) {
    auto page = downloadBody(*reply);
    if (!page) return std::unexpected(page.error());
    body = std::move(*page);
  } else {
    auto data = envelopeData(*reply);
    if (!data) return std::unexpected(data.error());
    body = data->dump(2) + "\n";
  }
  return writeOutput(c, c.args.value("output").value_or("-"), body);
}

Outcome<void> submission(Context& c) {
  const auto output = c.args.value("output");
  if (!output) return usageError("submission needs -o FILE");
  auto reply =
      c.client.get("/api/export-submission", {{"app", c.operands()[0]}}, within(kDownloadTimeout));
  if (!reply) return std::unexpected(reply.error());
  auto body = downloadBody(*reply);
  if (!body) return std::unexpected(body.error());
  auto written = writeOutput(c, *output, *body);
  if (written && *output != "-") c.console.err << "wrote " << *output << "\n";
  return written;
}

Outcome<void> level(Context& c) {
  const std::string& id = c.operands()[0];
  const std::string& word = c.operands()[1];
  if (word != "0" && word != "1" && word != "2") return usageError("level must be 0, 1 or 2");
  const Json body{{"app", id}, {"mode", std::stoi(word)}, {"confirm", c.args.has("confirm")}};
  auto data = callApi(c.client.postJson("/api/runtime-mode", {}, body.dump()));
  if (!data) {
    if (data.error().message.starts_with("L2 confirmation required")) {
      data.error().message += " (add --confirm)";
    }
    return std::unexpected(data.error());
  }
  c.console.out << id << " set to L" << word << "\n";
  return {};
}

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"status", "", 0, 0, {kJson}, printStatus},
      {"apps", "", 0, 0, {kJson}, listApps},
      {"install", "FILE|URL", 1, 1, {kJson}, install},
      {"start", "ID", 1, 1, {}, appAction("/api/start", "started")},
      {"stop", "ID", 1, 1, {}, appAction("/api/stop", "stopped")},
      {"restart", "ID", 1, 1, {}, restart},
      {"uninstall", "ID", 1, 1, {}, appAction("/api/uninstall", "uninstalled")},
      {"logs", "ID [-f] [-n N]", 1, 1, {kJson, {"follow", 'f', false}, {"lines", 'n', true}}, logs},
      {"report",
       "ID [--html] [-o FILE]",
       1,
       1,
       {{"html", 0, false}, {"output", 'o', true}},
       report},
      {"submission", "ID -o FILE", 1, 1, {{"output", 'o', true}}, submission},
      {"level", "ID 0|1|2 [--confirm]", 2, 2, {{"confirm", 0, false}}, level},
  };
  return table;
}

const Command* findCommand(const std::string& name) {
  const auto& table = commands();
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

bool isClientCommand(const std::string& word) { return findCommand(word) != nullptr; }

std::string clientUsage() {
  std::string usage;
  for (const auto& command : commands()) {
    usage += fmt::format("  proofbed {} {}\n", command.name, command.operands);
  }
  return usage;
}

ExitStatus runClientCommand(const std::vector<std::string>& words, Console& console,
                            const ConnectionSources& sources) {
  const Command* command = findCommand(words.at(0));
  std::vector<OptionRule> rules = connectionOptions();
  rules.insert(rules.end(), command->options.begin(), command->options.end());
  auto fail = [&](const Failure& failure) {
    console.err << "proofbed " << command->name << ": " << failure.message << "\n";
    if (failure.status == ExitStatus::Usage) {
      console.err << "usage: proofbed " << command->name << " " << command->operands << "\n";
    }
    return failure.status;
  };
  auto args = Arguments::parse({words.begin() + 1, words.end()}, rules);
  if (!args) return fail(args.error());
  const size_t count = args->positional().size();
  if (count < command->minOperands || count > command->maxOperands) {
    return fail({ExitStatus::Usage,
                 count < command->minOperands ? "missing argument" : "too many arguments"});
  }
  auto connection = resolveConnection(*args, sources);
  if (!connection) return fail(connection.error());
  const HttpClient client(std::move(*connection));
  Context context{*args, client, console};
  if (auto done = command->run(context); !done) return fail(done.error());
  return ExitStatus::Ok;
}

}  // namespace pb::cli
