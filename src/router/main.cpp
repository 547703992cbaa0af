// SPDX-License-Identifier: Apache-2.0
// pb-router start-up: settings, trusted keys, app network, package manager,
// boot start of apps, then the authenticated HTTP server until it fails.
// There is no orderly shutdown; apps keep running when the router ends.

#include <curl/curl.h>
#include <fmt/ranges.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/log.hpp"
#include "common/process_runner.hpp"
#include "exec/invocation.hpp"
#include "router/api/app_origin_api.hpp"
#include "router/apps/blocklist.hpp"
#include "router/apps/registry.hpp"
#include "router/apps/verify.hpp"
#include "router/config.hpp"
#include "router/context.hpp"
#include "router/data_dir_lock.hpp"
#include "router/http/auth.hpp"
#include "router/http/browser_guards.hpp"
#include "router/http/login_throttle.hpp"
#include "router/http/server.hpp"
#include "router/level2/run_finish.hpp"
#include "router/manager/cvpkg_manager.hpp"
#include "router/network/network.hpp"
#include "router/network_trace/marked_cgroup.hpp"
#include "router/network_trace_start.hpp"
#include "router/routes.hpp"
#include "router/sys/readiness.hpp"
#include "router/teardown_command.hpp"
#include "router/terminal/debug_terminals.hpp"
#include "router/terminal/leftover_servers.hpp"
#include "router/terminal/server_launch.hpp"
#include "router/web/app_origins.hpp"
#include "router/web/panel_page.hpp"

namespace {

// Ends the process without running static destructors: background threads
// (the blocklist fetch, exit watchers) may still be using what they would
// tear down. Every log line is already flushed when it is written.
[[noreturn]] void fatal(const std::string& message) {
  PB_LOG("{}", message);
  std::fflush(stderr);
  std::_Exit(1);
}

// Every client connection is a descriptor; the usual soft limit of 1024
// would cap the server far below what it is built to hold.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) PB_LOG("warning: cannot raise the descriptor limit");
}

// The one argument the router takes: every setting comes from the
// environment.
int runCommand(const std::string& programPath, const std::vector<std::string>& arguments) {
  using namespace pb;
  if (arguments != std::vector<std::string>{kTeardownOption}) {
    fmt::print(stderr, "pb-router: unknown arguments: {}\nusage: pb-router [{}]\n",
               fmt::join(arguments, " "), kTeardownOption);
    return 2;
  }
  RealProcessRunner runner;
  RealSystemCalls sys;
  const auto removed = teardownForRemoval(loadSettings(programPath), runner, sys);
  if (!removed) {
    fmt::print(stderr, "pb-router: teardown: {}\n", removed.error().message());
    return 1;
  }
  fmt::print("pb-router: {}\n", *removed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pb;
  const std::string programPath = argc > 0 ? argv[0] : "";
  if (argc > 1) return runCommand(programPath, {argv + 1, argv + argc});
  const ReadinessNotifier readiness = ReadinessNotifier::fromEnvironment();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Blocklist blocklist;
  const Settings settings = loadSettings(programPath);
  if (settings.disableBlocklist) blocklist.disable();
  if (settings.ttydBin.empty()) PB_LOG("warning: ttyd binary not found; debug terminal disabled");

  // The page template is part of the program: a broken one stops the start.
  const auto panel = PanelPage::load();
  if (!panel) fatal(panel.error().message());

  auto keys = loadTrustedKeys(settings.keysDir());
  if (!keys) fatal("load trusted keys: " + keys.error().message());
  // Before anything is touched: the bridge and the apps belong to the router
  // that holds the data directory.
  auto dataDirLock = lockDataDir(settings.dataDir);
  if (!dataDirLock) fatal(dataDirLock.error().message());
  blocklist.startWatcher(settings.blocklistURL);

  RealProcessRunner runner;
  RealSystemCalls sys;
  // The terminal servers of an earlier run outlived it and hold the ports
  // this run hands out again.
  if (const auto ended = endLeftoverTerminalServers(sys, settings.appsDir()); !ended.empty()) {
    PB_LOG("[pb] ended {} terminal server(s) of an earlier run: {}", ended.size(),
           fmt::join(ended, " "));
  }
  auto network = NetworkManager::create(runner, settings.subnet,
                                        loadExistingHosts(settings.appsDir() + "/index.json"));
  if (!network) fatal("init network: " + network.error().message());
  NetworkManager& nm = **network;
  if (auto s = nm.Setup(); !s) fatal("setup network: " + s.error().message());
  PB_LOG("[pb] network: {} gateway={} br-ip={}", nm.Subnet(), nm.Gateway(), nm.BridgeIP());
  // Before any app starts, so its first lookup and connection are seen.
  const std::unique_ptr<NetworkTrace> networkTrace = startNetworkTrace(settings, nm, runner);

  // Level-2 runs cut short by a crash or reboot are undone before any app starts.
  const L2Host l2Host{.runner = runner};
  const StartupRepairs repairs{
      .finishUnfinishedRun = [&](const InstalledApp& app, const std::string&) {
        return finishUnfinishedL2Run(l2Host, settings.appsDir(), app.ID);
      }};
  // One lookup for the app starts and the terminals alike.
  const std::string execPath = execBesideProgram(settings.programPath);
  // From here on every way out tears the app network down first.
  auto manager = CvpkgManager::create({.appsDir = settings.appsDir(),
                                       .rootfs = settings.rootfsDir(),
                                       .network = nm,
                                       .runner = runner,
                                       .sys = sys,
                                       .keys = *keys,
                                       .execPath = execPath,
                                       .tempDir = settings.tempDir(),
                                       .runCgroup = locateRunCgroup},
                                      repairs);
  if (!manager) {
    nm.Teardown();
    fatal("init cvpkg mgr: " + manager.error().message());
  }

  // Before the boot start, which is where most runs begin.
  if (networkTrace) followAppRuns(*networkTrace, **manager);
  // Nothing is served before every enabled app had its chance to start.
  blocklist.waitFirstRefresh();
  (*manager)->StartAll([&blocklist](const std::string& id) { return blocklist.admitStart(id); });

  ChildWatchers terminalEnds(sys);
  DebugTerminals terminals(
      {.registry = (*manager)->registry(),
       .runner = runner,
       .ttydBin = settings.ttydBin,
       .execPath = execPath,
       .routerEnv = environ,
       .detachTimeout = settings.termDetachTimeout,
       .launch = [](const Command& command, const std::string& tag,
                    int port) { return launchTerminalServer(command, tag, port); },
       .watchEnd = watchReapedEnd(terminalEnds),
       .portFree = loopbackPortFree,
       .shellCgroup =
           [trace = networkTrace.get()](const InstalledApp& app) {
             return trace ? trace->watchTerminal(app.ID, app.HostNum) : std::string();
           },
       .closed =
           [trace = networkTrace.get()](const std::string& appID) {
             if (trace) trace->unwatchTerminal(appID);
           }});
  (*manager)->onAppStopping([&terminals](const std::string& id) { (void)terminals.close(id); });
  RouterContext context{settings, **manager, nm, runner, blocklist, terminals, networkTrace.get()};
  const auto sharedPort = portNumber(settings.webPort);
  if (!sharedPort) {
    nm.Teardown();
    fatal(settings.webPort.empty()
              ? "PB_WEB_PORT is unset and PB_PORT " + settings.port + " has no next port"
              : "PB_WEB_PORT " + settings.webPort + " is not a port number");
  }
  raiseDescriptorLimit();
  // One budget for every port: a connection costs a descriptor wherever it arrives.
  const uint64_t descriptors = http::descriptorLimit();
  const http::ConnectionBounds bounds = http::boundsForDescriptors(
      descriptors,
      {.total = settings.httpMaxConnections, .perAddress = settings.httpMaxConnectionsPerAddress});
  PB_LOG(
      "[pb] http: up to {} connections, {} per address (descriptor limit {}); of them {} and {} "
      "per address for the panel alone",
      bounds.total, bounds.perAddress, descriptors, bounds.panelReserve,
      bounds.perAddress - bounds.appPerAddress);
  const http::ServerOptions serverOptions{
      .headTimeout = settings.httpHeadTimeout,
      .idleTimeout = settings.httpIdleTimeout,
      .bodyIdleTimeout = settings.httpBodyTimeout,
      .budget = std::make_shared<http::ConnectionBudget>(bounds),
      .answerOnLoop = true};
  AppAccess appAccess;
  // One throttle for every port: guesses through any of them count alike.
  auto loginThrottle = std::make_shared<http::LoginThrottle>();
  Registry& registry = (*manager)->registry();
  AppOrigins appOrigins({
      .range = settings.appPorts,
      .open = api::appOriginListeners(context, appAccess, *loginThrottle, serverOptions),
      .installed = [&registry] { return installedOrigins(registry); },
      .recordPort =
          [&registry](const std::string& id, int port) {
            registry.update(id, [port](InstalledApp& app) { app.PagePort = port; });
          },
      .portFreed = [&appAccess](int port) { appAccess.revokePort(port); },
      .historyPath = settings.dataDir + "/page-ports.json",
  });
  const api::AppPages pages{.context = context,
                            .access = appAccess,
                            .origins = appOrigins,
                            .throttle = *loginThrottle,
                            .sharedPort = *sharedPort};
  http::Mux mux;
  registerRoutes(mux, pages, *panel);
  // Outermost, before the login: a page of another origin is refused even
  // when the browser adds the panel's credentials for it.
  const http::Handler handler = http::refuseCrossOrigin(http::denyFraming(http::requireBasicAuth(
      [&mux](http::Request& request, http::ResponseWriter& w) { mux.serve(request, w); },
      settings.user, settings.password, loginThrottle)));
  http::Mux appMux;
  registerAppRoutes(appMux, pages);
  auto appServer = http::Server::listen(
      "0.0.0.0:" + settings.webPort,
      api::guardAppPort(settings, [&appMux](http::Request& request,
                                            http::ResponseWriter& w) { appMux.serve(request, w); }),
      serverOptions);
  if (!appServer) {
    nm.Teardown();
    fatal(appServer.error().message());
  }
  (*appServer)->start([&nm](const Status& stopped) {
    nm.Teardown();
    fatal(stopped ? "http: app server closed" : stopped.error().message());
  });
  (*manager)->onInstalledAppsChanged([&appOrigins] { appOrigins.sync(); });
  appOrigins.sync();
  http::ServerOptions panelOptions = serverOptions;
  panelOptions.kind = http::PortKind::Panel;
  auto panelServer = http::Server::listen("0.0.0.0:" + settings.port, handler, panelOptions);
  if (!panelServer) {
    nm.Teardown();
    fatal(panelServer.error().message());
  }
  PB_LOG("[pb] panel listening on http://0.0.0.0:{}/ (br-pb: http://{}/)", settings.port,
         nm.BridgeIP());
  PB_LOG("[pb] app pages listening on http://0.0.0.0:{}/", settings.webPort);
  // Connections are accepted from here on, so a manager that waits for
  // readiness sees the panel answer as soon as it reports the start done.
  if (auto told = readiness.ready(); !told) PB_LOG("warning: {}", told.error().message());
  const Status stopped = (*panelServer)->run();
  nm.Teardown();
  fatal(stopped ? "http: server closed" : stopped.error().message());
}
