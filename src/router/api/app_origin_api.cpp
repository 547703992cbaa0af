// SPDX-License-Identifier: Apache-2.0
#include "router/api/app_origin_api.hpp"

#include <memory>

#include "common/log.hpp"
#include "router/api/web_proxy_api.hpp"
#include "router/http/auth.hpp"
#include "router/http/browser_guards.hpp"
#include "router/http/cookies.hpp"
#include "router/web/app_origin.hpp"
#include "router/web/web_proxy.hpp"

namespace pb::api {

namespace {

constexpr std::string_view kNoHost =
    "a Host field naming this router is needed to open an app page";
// The app proxy: its exchanges run on the event loops.
const http::RouteOptions kProxied{.bodyLimit = http::kNoBodyLimit, .quick = true};

// Hand-over answers name a ticket or a session: they are neither kept nor
// passed on as a Referer.
void markPrivate(http::ResponseWriter& w) {
  w.header().set("Referrer-Policy", "no-referrer");
  w.header().set("Cache-Control", "no-store");
}

std::optional<std::string> originOnPort(const http::Request& r, int port) {
  return pb::originOnPort(r.header("Host"), std::to_string(port));
}

// The panel port: a browser opening /web/<id>/… goes to the app's own port,
// or to the shared one for an app that has none.
void handOver(const AppPages& pages, http::Request& r, http::ResponseWriter& w) {
  const std::string appID = webAppID(r.path());
  const AppOrigin own = pages.origins.find(appID);
  const int port = own.port != 0 ? own.port : pages.sharedPort;
  const auto appOrigin = originOnPort(r, port);
  if (!appOrigin) return http::writeTextError(w, 400, kNoHost);
  std::string target = own.port != 0
                           ? ownOriginTarget(r.rawPath(), r.path(), r.rawQuery(), webPrefix(appID))
                           : webTarget(r.rawPath(), r.path(), r.rawQuery());
  auto ticket = pages.access.mintTicket(port, std::move(target));
  if (!ticket) {
    PB_LOG("[pb] app page hand-over: {}", ticket.error().message());
    return http::writeTextError(w, 500, ticket.error().message());
  }
  markPrivate(w);
  http::writeRedirect(r, w, *appOrigin + std::string(kTicketPath) + "?ticket=" + *ticket, 302);
}

http::Handler ticketRedemption(AppAccess& access, int port) {
  return [&access, port](http::Request& r, http::ResponseWriter& w) {
    // Only GET: a HEAD would use the ticket up without opening anything.
    if (r.method() != "GET") return http::writeMethodNotAllowed(w);
    markPrivate(w);
    const auto target = access.redeemTicket(r.query("ticket"), port);
    if (!target) {
      return http::writeTextError(
          w, 403, "this link was used already or has expired: open the app from the panel again");
    }
    auto session = access.openSession(port);
    if (!session) {
      PB_LOG("[pb] app page hand-over: {}", session.error().message());
      return http::writeTextError(w, 500, session.error().message());
    }
    w.header().add("Set-Cookie", http::sessionCookie(sessionCookieName(port), *session));
    http::writeRedirect(r, w, *target, 302);
  };
}

// Who may use one app page port: a browser with a session of that port, or
// a script with the panel's credentials.
struct AppLogin {
  const Settings& settings;
  AppAccess& access;
  http::LoginThrottle& throttle;
  int port;

  // Nullopt when the request was handed off to be checked again.
  std::optional<bool> admits(const http::Request& r, http::ResponseWriter& w) const {
    for (const auto& token : http::cookieValues(r.headers(), sessionCookieName(port))) {
      if (access.useSession(token, port)) return true;
    }
    return http::basicAuthorized(r, w, settings.user, settings.password, throttle);
  }
};

// Where on the panel port a page of this port is handed over again; nullopt
// for a request that is no page of an app.
using PanelTarget = std::function<std::optional<std::string>(const http::Request&)>;

// A browser without a session that opens an app page goes back to the panel
// port, which knows its login and hands it over again; anyone else is refused.
http::Handler requireAppLogin(AppLogin login, PanelTarget panelTarget, http::Handler next) {
  return [login, panelTarget = std::move(panelTarget), next = std::move(next)](
             http::Request& r, http::ResponseWriter& w) {
    const auto admitted = login.admits(r, w);
    if (!admitted) return;
    if (*admitted) return next(r, w);
    if (isBrowserNavigation(r.method(), r.headers())) {
      const auto target = panelTarget(r);
      const auto panel = pb::originOnPort(r.header("Host"), login.settings.port);
      if (target && panel) {
        markPrivate(w);
        return http::writeRedirect(r, w, *panel + *target, 302);
      }
    }
    http::writeTextError(w, 401, "Unauthorized: open app pages from the panel");
  };
}

void registerProxies(http::Mux& mux, const http::Handler& web, const http::Handler& rootAPI) {
  mux.handle("/web/", web, kProxied);
  mux.handle("/api/", rootAPI, kProxied);
  mux.handle("/api", rootAPI, kProxied);
}

// The shared port's /web/<id>/… of an app with a port of its own: where its
// pages live now, for links and bookmarks made before. Temporary (an app
// installed again may get another port), and 307 keeps the method and the
// body.
void redirectToOwnOrigin(const std::string& appID, int port, http::Request& r,
                         http::ResponseWriter& w) {
  const auto origin = originOnPort(r, port);
  if (!origin) return http::writeTextError(w, 400, kNoHost);
  http::writeRedirect(
      r, w, *origin + ownOriginTarget(r.rawPath(), r.path(), r.rawQuery(), webPrefix(appID)), 307);
}

}  // namespace

http::Handler guardAppPort(const Settings& settings, http::Handler next) {
  return [panelPort = settings.port, next = http::refuseCrossOrigin(std::move(next))](
             http::Request& r, http::ResponseWriter& w) {
    http::addAppPageIsolation(w.header(), pb::originOnPort(r.header("Host"), panelPort));
    if (auto reason = http::crossOriginReadRefusal(r.method(), r.headers())) {
      return http::writeTextError(w, 403, *reason);
    }
    next(r, w);
  };
}

namespace {

// One app's own port: the app at the root, the ticket path aside.
http::Handler appOriginHandler(RouterContext& context, AppAccess& access,
                               http::LoginThrottle& throttle, const std::string& appID, int port) {
  auto mux = std::make_shared<http::Mux>();
  mux->handle(std::string(kTicketPath), ticketRedemption(access, port));
  const PanelTarget backToPanel = [prefix = webPrefix(appID)](const http::Request& r) {
    return std::optional(prefix + r.rawPath() + (r.rawQuery().empty() ? "" : "?" + r.rawQuery()));
  };
  mux->handle("/",
              requireAppLogin({context.settings, access, throttle, port}, backToPanel,
                              [&context, appID](http::Request& r, http::ResponseWriter& w) {
                                handleAppOriginProxy(context, appID, r, w);
                              }),
              kProxied);
  return guardAppPort(context.settings,
                      [mux](http::Request& r, http::ResponseWriter& w) { mux->serve(r, w); });
}

class ServedAppOrigin final : public AppListener {
 public:
  explicit ServedAppOrigin(std::unique_ptr<http::Server> server) : server_(std::move(server)) {}

 private:
  std::unique_ptr<http::Server> server_;
};

}  // namespace

void registerPanelWebRoutes(http::Mux& mux, const AppPages& pages) {
  registerProxies(
      mux,
      [&pages](http::Request& r, http::ResponseWriter& w) {
        if (isBrowserNavigation(r.method(), r.headers()) && isWebTarget(r.path())) {
          return handOver(pages, r, w);
        }
        handleAppWebProxy(pages.context, WebProxySide::Panel, r, w);
      },
      [&pages](http::Request& r, http::ResponseWriter& w) {
        handleAppRootAPIProxy(pages.context, WebProxySide::Panel, r, w);
      });
}

void registerAppListenerRoutes(http::Mux& mux, const AppPages& pages) {
  mux.handle(std::string(kTicketPath), ticketRedemption(pages.access, pages.sharedPort));
  const AppLogin login{pages.context.settings, pages.access, pages.throttle, pages.sharedPort};
  const PanelTarget backToPanel = [](const http::Request& r) -> std::optional<std::string> {
    if (!isWebTarget(r.path())) return std::nullopt;
    return webTarget(r.rawPath(), r.path(), r.rawQuery());
  };
  registerProxies(
      mux,
      requireAppLogin(login, backToPanel,
                      [&pages](http::Request& r, http::ResponseWriter& w) {
                        const std::string appID = webAppID(r.path());
                        if (const AppOrigin own = pages.origins.find(appID); own.port != 0) {
                          return redirectToOwnOrigin(appID, own.port, r, w);
                        }
                        handleAppWebProxy(pages.context, WebProxySide::SharedAppPort, r, w);
                      }),
      requireAppLogin(login, backToPanel, [&pages](http::Request& r, http::ResponseWriter& w) {
        // No page of an app with a port of its own runs here; a Referer
        // naming one was made up by another app's page.
        if (pages.origins.find(refererAppID(r.header("Referer"))).port != 0) {
          return http::writeNotFound(w);
        }
        handleAppRootAPIProxy(pages.context, WebProxySide::SharedAppPort, r, w);
      }));
}

OpenAppListener appOriginListeners(RouterContext& context, AppAccess& access,
                                   http::LoginThrottle& throttle, http::ServerOptions options) {
  return [&context, &access, &throttle, options](const std::string& appID,
                                                 int port) -> Result<std::unique_ptr<AppListener>> {
    auto server =
        http::Server::listen("0.0.0.0:" + std::to_string(port),
                             appOriginHandler(context, access, throttle, appID, port), options);
    if (!server) return std::unexpected(server.error());
    (*server)->start([appID, port](const Status& ended) {
      PB_LOG("[pb] app {} pages on port {} stopped: {}", appID, port,
             ended ? "the listener closed" : ended.error().message());
    });
    return std::make_unique<ServedAppOrigin>(std::move(*server));
  };
}

}  // namespace pb::api
