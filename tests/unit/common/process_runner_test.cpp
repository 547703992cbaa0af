// SPDX-License-Identifier: Apache-2.0
#include "common/process_runner.hpp"

#include <gtest/gtest.h>

namespace pb {
namespace {

TEST(RealProcessRunner, InputIsTheProgramsStandardInput) {
  RealProcessRunner runner;
  // Larger than a pipe's buffer: nothing may block while the program runs.
  const std::string big(1 << 20, 'x');
  for (const std::string& input : {std::string("line 1\nline 2\n"), big, std::string()}) {
    const Outcome outcome =
        runner.run({.argv = {"cat"}, .capture = Capture::Stdout, .input = input});
    ASSERT_TRUE(outcome.status) << outcome.status.error().message();
    EXPECT_EQ(outcome.output, input);  // none: /dev/null, so cat ends at once
  }
}

}  // namespace
}  // namespace pb
