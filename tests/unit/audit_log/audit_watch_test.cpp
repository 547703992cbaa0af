// SPDX-License-Identifier: Apache-2.0
#include "router/audit_log/audit_watch.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_dir.hpp"

namespace pb {
namespace {

// Checks which changes to an audit log earn a note and which pass as ordinary use. A first call of
// watchAuditLog at 05:00 takes the baseline, the test changes the files, and a second call at
// 05:10 returns the notes. What one call has seen reaches the next through the trace directory, so
// a test that needs a fresh start removes that directory. Notes about earlier bytes quote the time
// of the first look.
const timetext::TimePoint kFirst = *timetext::parseRfc3339("2026-03-04T05:00:00Z");
const timetext::TimePoint kSecond = *timetext::parseRfc3339("2026-03-04T05:10:00Z");

class AuditWatch : public ::testing::Test {
 protected:
  // Makes the data directory and not the trace directory; the watch has to create that one itself,
  // and the last test checks its mode.
  void SetUp() override { std::filesystem::create_directory(dir_ / "data"); }

  std::string data() const { return dir_ / "data"; }
  std::string trace() const { return dir_ / "trace"; }
  // Append mode keeps the existing file and its bytes, and creates the file when the name is free.
  // The rename cases rely on the latter.
  void append(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / ("data/" + name), std::ios::app) << text;
  }
  std::vector<std::string> notesAfter(const std::function<void()>& change) {
    watchAuditLog(data(), trace(), kFirst);
    change();
    return watchAuditLog(data(), trace(), kSecond).notes;
  }

  pbtest::TempDir dir_;
};

TEST_F(AuditWatch, TellsTamperingFromGrowthAndRotation) {
  const std::string log = dir_ / "data/pb-audit.log";
  const std::string old = dir_ / "data/pb-audit.log.old";
  const struct {
    const char* name;
    std::function<void()> change;
    // Searched for as a part of the note, so the rest of its wording is free to change.
    const char* note;  // empty: no change worth a note
  } cases[] = {
      {"appended to", [&] { append("pb-audit.log", "{\"cmd\":\"ip\"}\n"); }, ""},
      {"rotated by the shim",
       [&] {
         // The earlier bytes remain findable under the .old name, which makes this a rotation.
         std::rename(log.c_str(), old.c_str());
         append("pb-audit.log", "x\n");
       },
       ""},
      {"replaced by a clean copy",
       [&] {
         // The same rename as in a rotation, but to a name other than .old, so the earlier bytes
         // are at neither expected place.
         std::rename(log.c_str(), (dir_ / "data/hidden").c_str());
         append("pb-audit.log", "{\"type\":\"start\"}\n");
       },
       "audit log replaced: the log of 32 bytes seen at 2026-03-04T05:00:00Z"},
      {"shrunk in place", [&] { std::filesystem::resize_file(log, 5); },
       "audit log shrank from 32 to 5 bytes"},
      {"rewritten in place",
       [&] { std::ofstream(log, std::ios::in | std::ios::out) << "{\"TYPE\""; },
       "audit log rewritten: the 32 bytes seen at 2026-03-04T05:00:00Z"},
      {"deleted", [&] { std::filesystem::remove(log); }, "audit log vanished: 32 bytes seen at"},
      {"swapped for a link",
       [&] {
         // The name has to be free before the link can be made. No .old file exists in this case,
         // so the link dangles.
         std::filesystem::remove(log);
         std::filesystem::create_symlink(old, log);
       },
       "audit log vanished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the notes and baseline of the previous case would carry over into the next one.
    std::filesystem::remove_all(trace());
    for (const char* name : {"pb-audit.log", "pb-audit.log.old", "hidden"}) {
      std::filesystem::remove(dir_ / ("data/" + std::string(name)));
    }
    // The two lines take 17 and 15 bytes, together the 32 that the expected notes quote.
    append("pb-audit.log", "{\"type\":\"start\"}\n{\"cmd\":\"mkfs\"}\n");
    const auto notes = notesAfter(c.change);
    if (std::string(c.note).empty()) {
      // The streamed message is evaluated on failure alone, when there is a first note to show.
      EXPECT_TRUE(notes.empty()) << notes.front();
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_NE(notes[0].find(c.note), std::string::npos) << notes[0];
    }
  }
}

TEST_F(AuditWatch, NotesStayAndAClearIsTheNewBaseline) {
  append("pb-audit.log", "{\"type\":\"start\"}\n");
  const auto notes =
      notesAfter([&] { std::filesystem::resize_file(dir_ / "data/pb-audit.log", 0); });
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(watchAuditLog(data(), trace(), kSecond).notes, notes);  // kept, not repeated

  // Clearing moves the baseline but keeps the notes already made, so the line appended next counts
  // as growth from an empty log.
  noteAuditLogCleared(data(), trace(), kSecond);
  append("pb-audit.log", "{\"type\":\"start\"}\n");
  const auto state = watchAuditLog(data(), trace(), kSecond);
  EXPECT_EQ(state.notes, notes);
  EXPECT_EQ(state.clearedAt, "2026-03-04T05:10:00Z");
  EXPECT_EQ(std::filesystem::status(trace()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace pb
