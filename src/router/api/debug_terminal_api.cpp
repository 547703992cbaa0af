// SPDX-License-Identifier: Apache-2.0
#include "router/api/debug_terminal_api.hpp"

#include "common/log.hpp"
#include "router/api/post_only.hpp"
#include "router/http/auth.hpp"
#include "router/http/envelope.hpp"
#include "router/proxy/proxy.hpp"
#include "router/terminal/debug_terminals.hpp"

namespace pb::api {

namespace {

// The panel user of the request; the login layer in front has checked it.
std::string loginOf(const http::Request& r) {
  const auto credentials = http::parseBasicAuth(r.header("Authorization"));
  return credentials ? credentials->user : "";
}

void handleDebugOpen(DebugTerminals& terminals, http::Request& r, http::ResponseWriter& w) {
  const OpenOutcome outcome = terminals.open(r.query("app"), loginOf(r));
  switch (outcome.kind) {
    case OpenOutcome::Kind::NotInstalled:
    case OpenOutcome::Kind::NotRunning:
      return http::writeJSON(w, 1, outcome.message);
    case OpenOutcome::Kind::Failed:
      return http::writeJSON(w, 2, outcome.message);
    case OpenOutcome::Kind::AlreadyRunning:
      return http::writeJSON(w, 0, "already running", toJson(outcome.proc));
    case OpenOutcome::Kind::Opened:
      return http::writeJSON(w, 0, "ok", toJson(outcome.proc));
  }
}

void handleDebugClose(DebugTerminals& terminals, http::Request& r, http::ResponseWriter& w) {
  if (!terminals.close(r.query("app"))) return http::writeJSON(w, 1, "not running");
  http::writeJSON(w, 0, "closed");
}

void handleTtydProxy(DebugTerminals& terminals, const Settings& settings, http::Request& r,
                     http::ResponseWriter& w) {
  const std::string_view rest =
      std::string_view(r.path()).substr(std::string_view("/ttyd/").size());
  const std::string appID(rest.substr(0, rest.find('/')));
  if (appID.empty()) return http::writeNotFound(w);
  const auto terminal = terminals.find(appID);
  if (!terminal) return http::writeTextError(w, 404, "debug terminal is not running");
  // The shell is the one who opened it: another login does not get in.
  if (terminal->Login != loginOf(r)) {
    return http::writeTextError(w, 403, "debug terminal belongs to another login");
  }

  proxy::ProxyOptions options;
  options.upstreamHost = "127.0.0.1";
  options.upstreamPort = static_cast<uint16_t>(terminal->Port);
  options.timeouts.progress = settings.httpBodyTimeout;
  // The terminal server admits only requests carrying its token in this
  // header; the browser's own value, if any, is replaced. The hooks run
  // after this handler returned: they keep their own copies.
  options.editRequestHeaders = [token = terminal->Token](http::Headers& h) {
    h.set("X-Proofbed-Auth", token);
  };
  options.onError = [appID](http::ResponseWriter& out, const Error& error) {
    PB_LOG("[pb] debug terminal {}: {}", appID, error.message());
    http::writeTextError(out, 502, "debug terminal unavailable");
  };
  proxy::reverseProxy(r, w, std::move(options));
}

}  // namespace

void registerDebugTerminalRoutes(http::Mux& mux, RouterContext& context) {
  DebugTerminals& terminals = context.terminals;
  mux.handle("/api/debug-open", postOnly([&terminals](http::Request& r, http::ResponseWriter& w) {
               handleDebugOpen(terminals, r, w);
             }));
  mux.handle("/api/debug-close", postOnly([&terminals](http::Request& r, http::ResponseWriter& w) {
               handleDebugClose(terminals, r, w);
             }));
  mux.handle("/ttyd/",
             [&terminals, &settings = context.settings](http::Request& r, http::ResponseWriter& w) {
               handleTtydProxy(terminals, settings, r, w);
             },
             {.bodyLimit = http::kNoBodyLimit, .quick = true});
}

}  // namespace pb::api
