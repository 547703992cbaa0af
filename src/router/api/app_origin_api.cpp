#include "router/api/app_origin_api.hpp"

#include "common/log.hpp"
#include "router/api/web_proxy_api.hpp"
#include "router/http/auth.hpp"
#include "router/http/cookies.hpp"
#include "router/web/app_origin.hpp"

namespace pb::api {

namespace {

constexpr std::string_view kNoHost =
    "a Host field naming this router is needed to open an app page";

// Hand-over answers name a ticket or a session: they are neither kept nor
// passed on as a Referer.
void markPrivate(http::ResponseWriter& w) {
  w.header().set("Referrer-Policy", "no-referrer");
  w.header().set("Cache-Control", "no-store");
}

void handOver(const Settings& settings, AppAccess& access, http::Request& r,
              http::ResponseWriter& w) {
  const auto appOrigin = originOnPort(r.header("Host"), settings.webPort);
  if (!appOrigin) return http::writeTextError(w, 400, kNoHost);
  auto ticket = access.mintTicket(webTarget(r.rawPath(), r.path(), r.rawQuery()));
  if (!ticket) {
    PB_LOG("[pb] app page hand-over: {}", ticket.error().message());
    return http::writeTextError(w, 500, ticket.error().message());
  }
  markPrivate(w);
  http::writeRedirect(r, w, *appOrigin + std::string(kTicketPath) + "?ticket=" + *ticket, 302);
}

void redeemTicket(AppAccess& access, http::Request& r, http::ResponseWriter& w) {
  // Only GET: a HEAD would use the ticket up without opening anything.
  if (r.method() != "GET") return http::writeMethodNotAllowed(w);
  markPrivate(w);
  const auto target = access.redeemTicket(r.query("ticket"));
  if (!target) {
    return http::writeTextError(
        w, 403, "this link was used already or has expired: open the app from the panel again");
  }
  auto session = access.openSession();
  if (!session) {
    PB_LOG("[pb] app page hand-over: {}", session.error().message());
    return http::writeTextError(w, 500, session.error().message());
  }
  w.header().add("Set-Cookie", http::sessionCookie(kSessionCookie, *session));
  http::writeRedirect(r, w, *target, 302);
}

struct AppLogin {
  const Settings& settings;
  AppAccess& access;
  http::LoginThrottle& throttle;

  bool admits(const http::Request& r) const {
    for (const auto& token : http::cookieValues(r.headers(), kSessionCookie)) {
      if (access.useSession(token)) return true;
    }
    return http::basicAuthorized(r, settings.user, settings.password, throttle);
  }
};

// A browser without a session that opens an app page goes back to the panel
// port, which knows its login and hands it over again; anyone else is refused.
http::Handler requireAppLogin(AppLogin login, http::Handler next) {
  return [login, next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    const Settings& settings = login.settings;
    if (login.admits(r)) return next(r, w);
    if (isBrowserNavigation(r.method(), r.headers()) && isWebTarget(r.path())) {
      if (const auto panel = originOnPort(r.header("Host"), settings.port)) {
        markPrivate(w);
        return http::writeRedirect(r, w, *panel + webTarget(r.rawPath(), r.path(), r.rawQuery()),
                                   302);
      }
    }
    http::writeTextError(w, 401, "Unauthorized: open app pages from the panel");
  };
}

void registerProxies(http::Mux& mux, RouterContext& context, WebProxySide side,
                     const std::function<http::Handler(http::Handler)>& guard) {
  const http::RouteOptions unlimited{.bodyLimit = http::kNoBodyLimit};
  auto web = guard([&context, side](http::Request& r, http::ResponseWriter& w) {
    handleAppWebProxy(context, side, r, w);
  });
  auto rootAPI = guard([&context, side](http::Request& r, http::ResponseWriter& w) {
    handleAppRootAPIProxy(context, side, r, w);
  });
  mux.handle("/web/", web, unlimited);
  mux.handle("/api/", rootAPI, unlimited);
  mux.handle("/api", rootAPI, unlimited);
}

}  // namespace

void registerPanelWebRoutes(http::Mux& mux, RouterContext& context, AppAccess& access) {
  const Settings& settings = context.settings;
  registerProxies(mux, context, WebProxySide::Panel, [&](http::Handler proxy) -> http::Handler {
    return
        [&settings, &access, proxy = std::move(proxy)](http::Request& r, http::ResponseWriter& w) {
          if (isBrowserNavigation(r.method(), r.headers()) && isWebTarget(r.path())) {
            return handOver(settings, access, r, w);
          }
          proxy(r, w);
        };
  });
}

void registerAppListenerRoutes(http::Mux& mux, RouterContext& context, AppAccess& access,
                               http::LoginThrottle& throttle) {
  mux.handle(std::string(kTicketPath),
             [&access](http::Request& r, http::ResponseWriter& w) { redeemTicket(access, r, w); });
  const AppLogin login{context.settings, access, throttle};
  registerProxies(mux, context, WebProxySide::AppListener,
                  [&](http::Handler proxy) { return requireAppLogin(login, std::move(proxy)); });
}

}  // namespace pb::api
