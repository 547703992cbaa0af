// SPDX-License-Identifier: Apache-2.0
#include "common/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace pb::log {

namespace {
spdlog::logger& processLogger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l =
        std::make_shared<spdlog::logger>("pb", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%Y/%m/%d %H:%M:%S %s:%#: %v");
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}
}  // namespace

void write(const char* file, int line, std::string_view message) {
  // The logger ends every line itself; a message that brings its own line
  // feed must not produce an empty line after it.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  processLogger().log(spdlog::source_loc{file, line, ""}, spdlog::level::info, message);
}

}  // namespace pb::log
