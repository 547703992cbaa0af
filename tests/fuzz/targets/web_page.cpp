// SPDX-License-Identifier: Apache-2.0
// A page an app serves, rewritten by the web proxy.
#include "fuzz_target.hpp"
#include "router/web/web_proxy.hpp"

PB_FUZZ_TARGET(web_page) {
  (void)pb::rewriteAppPage(std::string(pb::fuzz::text(data, size)), "/web/app/", "/ui/index.html");
  return 0;
}
