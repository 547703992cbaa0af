// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shim/audit_writer.hpp"
#include "shim/real_program.hpp"
#include "support/temp_dir.hpp"

namespace pb::shim {
namespace {

namespace fs = std::filesystem;

// Pins the audit log's bytes, file mode and rotation, then the way a real program is run and its
// result reported. The fixture gives each audit test its own directory, log path and entry
// builder. Tests compare what writeAudit left on disk, fetched by readFile, with the text
// auditLine gives for the same entry. writeAudit returns nothing on success and an error text on
// failure, so ASSERT_FALSE on its result means the record was written.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ShimAuditTest : public ::testing::Test {
 protected:
  // The timestamp is fixed, so two calls with equal arguments give the same line and a test can
  // rebuild the expected record at will.
  AuditEntry entry(std::string_view result, int exit) {
    AuditEntry e;
    e.ts = "2026-12-14T12:25:54.1234+08:00";
    e.cmd = "ip";
    e.args = args_;
    e.result = result;
    e.reason = "executing in sandbox namespace";
    e.exit = exit;
    return e;
  }

  // Must stay the first member: dir_ and log_ are computed from it, and members are initialised in
  // declaration order.
  pbtest::TempDir tmp_;
  const fs::path dir_{tmp_.path()};
  const std::string log_ = tmp_ / "pb-audit.log";
  std::vector<std::string> args_ = {"addr"};
};

TEST_F(ShimAuditTest, RecordBytes) {
  std::vector<std::string> none;
  // Exit 0 leaves the "exit" key out of the line, while the -1 further down is written. An empty
  // argument list still prints as [].
  AuditEntry e = entry("faked", 0);
  e.args = none;
  e.cmd = "reboot";
  e.reason = "reboot is a system-control command (fake OK)";
  EXPECT_EQ(auditLine(e),
            R"({"ts":"2026-12-14T12:25:54.1234+08:00","cmd":"reboot","args":[],"result":"faked",)"
            R"j("reason":"reboot is a system-control command (fake OK)"})j"
            "\n");

  std::vector<std::string> odd = {"<a>&b", "q\"\\", "tab\tnl\n\x01", "\xff", "\xe2\x80\xa8", "中"};
  e = entry("executed", -1);
  e.args = odd;
  EXPECT_EQ(auditLine(e),
            R"({"ts":"2026-12-14T12:25:54.1234+08:00","cmd":"ip",)"
            R"("args":["\u003ca\u003e\u0026b","q\"\\","tab\tnl\n\u0001",")"
            "\xef\xbf\xbd"  // invalid bytes become U+FFFD
            R"(","\u2028","中"],)"
            R"("result":"executed","reason":"executing in sandbox namespace","exit":-1})"
            "\n");
}

TEST_F(ShimAuditTest, AppendsOneLinePerRecordWithMode0644) {
  // With the mask cleared, the mode on disk is the one the writer asks for. A mask of 027 would
  // turn 0644 into 0640.
  const mode_t old = ::umask(0);
  ASSERT_FALSE(writeAudit(log_, entry("executed", 0)));
  ::umask(old);
  ASSERT_FALSE(writeAudit(log_, entry("executed", 3)));
  const std::string text = readFile(log_);
  EXPECT_EQ(text, auditLine(entry("executed", 0)) + auditLine(entry("executed", 3)));
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ShimAuditTest, RotatesOnlyWhenLargerThanOneMebibyte) {
  // The temporary stream closes at the end of the statement, so all the bytes are in the file
  // before writeAudit looks at its size.
  std::ofstream(log_) << std::string(1048576, 'x');
  std::ofstream(log_ + ".old") << "older";
  ASSERT_FALSE(writeAudit(log_, entry("executed", 0)));
  // Exactly the threshold: appended to, no rotation.
  EXPECT_EQ(fs::file_size(log_), 1048576u + auditLine(entry("executed", 0)).size());
  EXPECT_EQ(readFile(log_ + ".old"), "older");

  // The append above took the log past the limit, so this call rotates first: the full log
  // replaces "older", and the new log holds this record alone.
  ASSERT_FALSE(writeAudit(log_, entry("faked", 0)));
  EXPECT_EQ(readFile(log_), auditLine(entry("faked", 0)));
  EXPECT_EQ(fs::file_size(log_ + ".old"), 1048576u + auditLine(entry("executed", 0)).size());
}

TEST_F(ShimAuditTest, NeverWritesThroughALinkOrIntoAFifo) {
  const std::string target = (dir_ / "elsewhere").string();
  std::ofstream(target) << "keep";
  fs::create_symlink(target, log_);
  const auto failure = writeAudit(log_, entry("executed", 0));
  ASSERT_TRUE(failure);
  // This is the text for ELOOP. A single link at the log path is enough to get it.
  EXPECT_EQ(*failure, "open " + log_ + ": too many levels of symbolic links");
  EXPECT_EQ(readFile(target), "keep");

  // A large file behind a link is not rotated through it either.
  std::ofstream(target) << std::string(1048577, 'x');
  // 1048577 is one byte over the limit, so a size check that followed the link would ask for a
  // rotation.
  EXPECT_TRUE(writeAudit(log_, entry("executed", 0)));
  EXPECT_TRUE(fs::is_symlink(log_));
  EXPECT_FALSE(fs::exists(log_ + ".old"));

  fs::remove(log_);
  // Nobody reads this FIFO, so a plain blocking open for writing would hang the test. Only the
  // prefix of the error is checked.
  ASSERT_EQ(::mkfifo(log_.c_str(), 0644), 0);
  const auto fifo = writeAudit(log_, entry("executed", 0));
  ASSERT_TRUE(fifo);
  EXPECT_TRUE(fifo->starts_with("open " + log_ + ": ")) << *fifo;
}

TEST_F(ShimAuditTest, UnopenableLogReportsTheOpenError) {
  const auto failure = writeAudit((dir_ / "missing" / "pb-audit.log").string(), entry("faked", 0));
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure,
            "open " + (dir_ / "missing" / "pb-audit.log").string() + ": no such file or directory");
}

TEST(ShimRealProgram, StatusAndCombinedOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    int status;
  };
  // Both output streams land in one string in the order written, so "err" sits between the two
  // "out" lines. A program killed by a signal reports -1, not a shell-style 128 plus the signal
  // number.
  const std::vector<Case> cases = {
      {{"-c", "echo out; echo err >&2; echo out2"}, "out\nerr\nout2\n", 0},
      {{"-c", "echo three; exit 3"}, "three\n", 3},
      {{"-c", "kill -9 $$"}, "", -1},
      // Input is the null device, never the shim's own.
      {{"-c", "cat; echo done"}, "done\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const RealOutcome got = runRealProgram("/bin/sh", c.args);
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.status, c.status);
  }
}

TEST(ShimRealProgram, LookupAndStartFailures) {
  EXPECT_TRUE(realProgramExists("/bin/sh"));
  EXPECT_FALSE(realProgramExists("/nonexistent/ip"));
  // A directory usually has execute bits too, so checking permissions alone would not be enough.
  EXPECT_FALSE(realProgramExists("/bin"));
  EXPECT_FALSE(realProgramExists("/etc/passwd"));  // not executable
  const auto dir = fs::temp_directory_path() / ("pb-shim-exec-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto bad = dir / "bad";
  // The literal is split because a hex escape takes every hex digit that follows: "\x7fELF" would
  // swallow the E.
  std::ofstream(bad) << "\x7f"
                        "ELF garbage";
  fs::permissions(bad, fs::perms::owner_all);
  // The file may be executed but cannot be loaded. A failed start is reported as status 1 with no
  // output, not as an exception.
  const RealOutcome got = runRealProgram(bad.string(), {});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.output, "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pb::shim
