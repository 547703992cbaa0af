#pragma once
// Downloads of an installed app: the delivery package.

#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

void registerExportRoutes(http::Mux& mux, RouterContext& context);

// ID-ARCH-VERSION.vpk
std::string packageFileName(const InstalledApp& app);

}  // namespace pb::api
