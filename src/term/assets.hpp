// SPDX-License-Identifier: Apache-2.0
#pragma once
// The browser side, compiled in (the source is generated from src/term/web
// and third_party/xterm by embed_assets.cmake).

#include <span>
#include <string_view>

namespace pb::term {

struct Asset {
  std::string_view name;  // carries a hash of the content
  std::string_view contentType;
  std::string_view body;
};

std::string_view pageHtml();
std::span<const Asset> assets();

}  // namespace pb::term
