// SPDX-License-Identifier: Apache-2.0
// The trace as a tracer writes it and the router reads it back: budgets,
// folding, generations and what the report says is missing.
#include "exec/trace_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "router/audit_log/exec_trace.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

using exec::TraceLog;

constexpr uint64_t kSmallGeneration = 2000;

ExecTraceRecord ran(std::string source, long long session, std::string exe,
                    const std::string& time = "2026-03-04T05:00:01Z") {
  return {.time = time,
          .pid = 5,
          .ppid = 4,
          .uid = 1001,
          .exe = exe,
          .path = exe,
          .argv = {exe, "an-argument"},
          .source = std::move(source),
          .session = session};
}

class TraceLogTest : public ::testing::Test {
 protected:
  TraceLogTest() : layout_(tmp_.path(), "demo") {
    std::filesystem::create_directories(layout_.traceDir());
  }
  std::string path(std::string_view source) const { return layout_.execTrace(source); }

  // One session of `source`: `execs` records of `program`, then its end.
  void session(std::string_view source, long long id, int execs,
               const std::string& program = "/bin/true") {
    TraceLog log(path(source), std::string(source), id, kSmallGeneration);
    for (int i = 0; i < execs; ++i) log.write(ran(std::string(source), id, program));
  }

  std::vector<ExecTraceRecord> lines(const std::string& file) const {
    std::vector<ExecTraceRecord> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (auto record = parseExecTraceRecord(line)) out.push_back(*record);
    }
    return out;
  }

  pbtest::TempDir tmp_;
  AppLayout layout_;
};

// Past the budget the first records stay and the rest is counted per
// program; another source is untouched by the flood.
TEST_F(TraceLogTest, AFloodIsFoldedAndPushesNothingOut) {
  session("terminal", 9, 2, "/usr/bin/busybox");
  {
    TraceLog log(path("app"), "app", 7, kSmallGeneration);
    for (int i = 0; i < 100; ++i) log.write(ran("app", 7, i % 4 ? "/bin/true" : "/bin/false"));
    EXPECT_FALSE(log.hasRoom());
  }
  const auto summary = summarizeGeneration(lines(path("app")));
  ASSERT_TRUE(summary.header);
  EXPECT_EQ(summary.header->generation, 1u);
  EXPECT_GT(summary.records, 5u);
  EXPECT_EQ(summary.records + summary.foldedExecs, 100u);
  ASSERT_EQ(summary.folded.size(), 2u);
  EXPECT_EQ(summary.folded[0].program, "/bin/true");
  // Past the budget only a few running totals (at 1, 2, 4 … folded execs).
  EXPECT_LE(std::filesystem::file_size(path("app")), kSmallGeneration + 8 * 200);
  EXPECT_EQ(summarizeGeneration(lines(path("terminal"))).records, 2u);

  const ExecTrace trace = readExecTrace(layout_);
  ASSERT_EQ(trace.omissions.size(), 2u);
  EXPECT_EQ(trace.omissions[0].rfind("app trace: ", 0), 0u) << trace.omissions[0];
  EXPECT_NE(trace.omissions[0].find(" more execs of /bin/true, "), std::string::npos);
  EXPECT_NE(trace.omissions[0].find("(generation 1 was full)"), std::string::npos);
  EXPECT_FALSE(trace.keptFrom);
}

// A session that starts on a full generation begins the next one; what is
// older than the previous generation is gone, and the numbers say how much.
TEST_F(TraceLogTest, GenerationsAreNumberedAndLossesCounted) {
  const struct {
    const char* what;
    int sessions;
    const char* lost;  // what is said to be gone; empty: nothing
  } cases[] = {
      {"one generation", 1, ""},
      {"two generations: nothing is lost yet", 2, ""},
      {"three: the first is gone", 3, "app trace: generation 1 no longer kept ("},
      {"four: the first two are gone", 4, "app trace: generations 1 to 2 no longer kept ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(layout_.traceDir());
    std::filesystem::create_directories(layout_.traceDir());
    // Each session fills its generation and folds the rest of its 20 execs.
    for (int s = 0; s < c.sessions; ++s) session("app", 100 + s, 20);
    const ExecTrace trace = readExecTrace(layout_);
    std::vector<std::string> lost;
    for (const auto& text : trace.omissions) {
      if (text.find("no longer kept") != std::string::npos) lost.push_back(text);
    }
    const auto current = summarizeGeneration(lines(path("app")));
    ASSERT_TRUE(current.header);
    EXPECT_EQ(current.header->generation, static_cast<uint64_t>(c.sessions));
    // Every exec of the sessions before is in the numbers.
    EXPECT_EQ(current.header->earlierRecords + current.header->earlierFolded,
              static_cast<uint64_t>(20 * (c.sessions - 1)));
    EXPECT_EQ(trace.keptFrom.has_value(), *c.lost != '\0');
    if (*c.lost == '\0') {
      EXPECT_TRUE(lost.empty()) << lost.front();
      continue;
    }
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].rfind(c.lost, 0), 0u) << lost[0];
    const auto previous = summarizeGeneration(lines(path("app") + kExecTraceOldSuffix));
    EXPECT_EQ(lost[0],
              fmt::format("{}{} records, {} folded execs)", c.lost, previous.header->earlierRecords,
                          previous.header->earlierFolded));
    EXPECT_EQ(previous.header->earlierRecords + previous.header->earlierFolded,
              static_cast<uint64_t>(20 * (c.sessions - 2)));
  }
}

// A previous generation that a session still writes is never replaced: the
// new session folds into the full one instead.
TEST_F(TraceLogTest, AGenerationInUseIsNotRotatedAway) {
  session("terminal", 1, 20);
  TraceLog longLived(path("terminal"), "terminal", 2, kSmallGeneration);  // starts generation 2
  for (int i = 0; i < 20; ++i) longLived.write(ran("terminal", 2, "/bin/sh"));
  session("terminal", 3, 3, "/bin/ls");  // 2 is full but in use: it joins and folds
  const auto current = summarizeGeneration(lines(path("terminal")));
  EXPECT_EQ(current.header->generation, 2u);
  EXPECT_EQ(current.folded.back().program, "/bin/ls");
  EXPECT_EQ(summarizeGeneration(lines(path("terminal") + kExecTraceOldSuffix)).header->generation,
            1u);
}

TEST(TraceText, CountsAndSizes) {
  EXPECT_EQ(groupDigits(0), "0");
  EXPECT_EQ(groupDigits(1204), "1,204");
  EXPECT_EQ(groupDigits(12345678), "12,345,678");
  EXPECT_EQ(byteCount(1), "1 byte");
  EXPECT_EQ(byteCount(1023), "1,023 bytes");
  EXPECT_EQ(byteCount(4096), "4 KiB");
  EXPECT_EQ(byteCount(uint64_t{12} << 20), "12 MiB");
}

}  // namespace
}  // namespace pb
