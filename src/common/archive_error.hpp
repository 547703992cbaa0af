// SPDX-License-Identifier: Apache-2.0
#pragma once
// libarchive's own error text, for the package reader and writer.

#include <archive.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pb {

inline Error archiveError(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return Error(text && *text ? text : std::string(fallback));
}

}  // namespace pb
