// SPDX-License-Identifier: Apache-2.0
#pragma once
// The process log: every line on standard error reads
// "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message" in local time.

#include <fmt/format.h>

#include <string_view>

namespace pb::log {

void write(const char* file, int line, std::string_view message);

}  // namespace pb::log

#define PB_LOG(...) ::pb::log::write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
