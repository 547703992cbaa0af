// SPDX-License-Identifier: Apache-2.0
#pragma once
// Endpoints that change state take POST and nothing else. A GET can be sent
// by any page at all (an image, a link, a prefetch) and carries no Origin, so
// the cross-origin check cannot tell who sent it; a POST from another page
// carries one.

#include "router/http/response.hpp"

namespace pb::api {

// Every other method gets 405, Allow: POST and the envelope with code 405.
http::Handler postOnly(http::Handler next);

}  // namespace pb::api
