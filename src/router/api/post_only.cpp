// SPDX-License-Identifier: Apache-2.0
#include "router/api/post_only.hpp"

#include "router/http/envelope.hpp"

namespace pb::api {

http::Handler postOnly(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    if (r.method() == "POST") return next(r, w);
    w.header().set("Allow", "POST");
    w.header().set("Content-Type", "application/json");
    w.writeHeader(405);
    (void)w.write(http::envelopeText(
        405, "method not allowed: this endpoint changes state and takes POST only"));
  };
}

}  // namespace pb::api
