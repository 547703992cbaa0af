// SPDX-License-Identifier: Apache-2.0
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/vpk.hpp"
#include "support/sign_test_support.hpp"

namespace {

using pbtest::TempDir;
using pbtest::writeFile;

// Checks the package archive writer and the two extractors against libarchive, so that a mistake
// shared by our own reader and writer would still show. Entries like this one describe what
// makeArchive puts into an archive, including names, links and modes that our writer would not
// produce. In the other direction, readTar walks the raw tar headers of an archive our writer
// made. The extraction tests then look at the files on disk and at the error messages, and the
// last test covers path cleaning alone.
struct Entry {
  Entry(std::string n, mode_t t, std::string d = "", mode_t p = 0644, std::string l = "")
      : name(std::move(n)), type(t), data(std::move(d)), perm(p), link(std::move(l)) {}
  std::string name;
  mode_t type;
  std::string data;
  mode_t perm;
  std::string link;
};

// An archive made by an independent writer, with whatever entries a test needs.
void makeArchive(const std::string& path, const std::vector<Entry>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  // Restricted pax writes plain ustar headers where they suffice and adds extended ones only where
  // an entry needs them.
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // A regular entry with a link target becomes a hard link, while a symbolic link is chosen by
    // its type above.
    if (!e.link.empty() && e.type == AE_IFREG) archive_entry_set_hardlink(entry, e.link.c_str());
    // The size goes into the header, which is written before the data, so it must be set first.
    // Links and other types carry no data and get 0.
    archive_entry_set_size(entry, e.type == AE_IFREG && e.link.empty() ? e.data.size() : 0);
    archive_write_header(a, entry);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the gzip stream, so tests can read the file
  // once this function returns.
  archive_write_close(a);
  archive_write_free(a);
}

// Names, types and header name fields as an independent reader sees them.
struct Seen {
  std::string name;
  // The tar type flag: '0' is a regular file and '5' a directory.
  char type;
  std::string data;
};
std::vector<Seen> readTar(const std::string& path) {
  // Decompress to the raw tar stream so header bytes can be looked at directly.
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_raw(a);
  archive_read_open_filename(a, path.c_str(), 10240);
  archive_entry* e;
  std::string raw;
  // The raw format presents the whole decompressed stream as one entry, so one header call is
  // enough.
  if (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  }
  archive_read_free(a);
  std::vector<Seen> out;
  size_t pos = 0;
  while (pos + 512 <= raw.size()) {
    const char* h = raw.data() + pos;
    // A header that starts with a zero byte is the padding that ends a tar stream.
    if (h[0] == '\0') break;
    // A name that fills its 100-byte field has no terminating zero, so the length is bounded. The
    // prefix field below needs the same care with its 155 bytes.
    std::string name(h, strnlen(h, 100));
    const std::string prefix(h + 345, strnlen(h + 345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    // The size is stored as octal digits.
    const size_t size = std::stoul(std::string(h + 124, 11), nullptr, 8);
    out.push_back({name, h[156], raw.substr(pos + 512, size)});
    // Data is padded to whole 512-byte blocks: a 10-byte file takes one block after its header, so
    // the position moves by 1024.
    pos += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

TEST(VpkWriter, DepthFirstByteOrderDirectoriesWithoutSlashNoLinks) {
  TempDir src, out;
  writeFile(src / "demo/manifest.json", "{}");
  writeFile(src / "demo/app/bin/tool", "#!/bin/sh\n", 0755);
  writeFile(src / "demo/app/B", "b");
  writeFile(src / "demo/app-x", "x");
  std::filesystem::create_symlink("manifest.json", src / "demo/link");
  ASSERT_TRUE(pb::createGzTar(src.path(), out / "demo.vpk"));

  std::vector<std::string> names;
  for (const auto& s : readTar(out / "demo.vpk"))
    names.push_back(std::string(1, s.type) + " " + s.name);
  // "B" comes before "bin" because upper case sorts first in bytes. The contents of "app" come
  // before "app-x" even though "-" sorts below "/", so names are sorted within each directory, not
  // as full paths. The symbolic link is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"5 demo", "5 demo/app", "0 demo/app/B",
                                             "5 demo/app/bin", "0 demo/app/bin/tool",
                                             "0 demo/app-x", "0 demo/manifest.json"}));

  ASSERT_TRUE(pb::extractTarGz(out / "demo.vpk", out / "x"));
  EXPECT_EQ(pbtest::readFile(out / "x/demo/app/bin/tool"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((out / "x/demo/app/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out / "x/demo/link")));
}

TEST(VpkWriter, LongAndNonAsciiNamesRoundTrip) {
  TempDir src, out;
  // This path has 156 bytes, more than the 100-byte name field, but it splits at a slash into a
  // 95-byte prefix and a 60-byte name. The next one ends in a 120-byte component, which no split
  // can fit.
  const std::string deep =
      "demo/" + std::string(90, 'd') + "/" + std::string(60, 'f');  // prefix split
  const std::string longName = "demo/" + std::string(120, 'n');     // needs PAX
  const std::string utf8 = "demo/数据.txt";
  for (const auto& n : {deep, longName, utf8}) writeFile(src / n, n);
  ASSERT_TRUE(pb::createGzTar(src.path(), out / "a.vpk"));
  ASSERT_TRUE(pb::extractGzTar(out / "a.vpk", out / "x"));
  for (const auto& n : {deep, longName, utf8}) EXPECT_EQ(pbtest::readFile(out / ("x/" + n)), n);
}

TEST(VpkReader, PathTraversalAndAbsoluteNames) {
  TempDir dir;
  makeArchive(dir / "evil.vpk", {{"demo", AE_IFDIR}, {"../evil", AE_IFREG, "x"}});
  auto s = pb::extractTarGz(dir / "evil.vpk", dir / "out");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "path traversal: ../evil");
  // From the target directory "out", "../evil" would land here, beside it.
  EXPECT_FALSE(std::filesystem::exists(dir / "evil"));

  // Links are skipped on extraction, but a bad name on a link still fails the whole archive.
  makeArchive(dir / "link.vpk", {{"demo/../../x", AE_IFLNK, "", 0777, "/etc/passwd"}});
  EXPECT_EQ(pb::extractGzTar(dir / "link.vpk", dir / "out").error().message(),
            "path traversal: demo/../../x");

  // An absolute name is not refused: its leading slash is dropped and the file lands below the
  // target directory.
  makeArchive(dir / "abs.vpk", {{"/etc/x", AE_IFREG, "inside"}});
  ASSERT_TRUE(pb::extractTarGz(dir / "abs.vpk", dir / "out"));
  EXPECT_EQ(pbtest::readFile(dir / "out/etc/x"), "inside");
}

TEST(VpkReader, LinksSkippedModesAndOtherTypes) {
  TempDir dir;
  // One archive goes through both extractors because they differ on purpose-built entries such as
  // the FIFO: extractTarGz leaves a plain file and extractGzTar leaves nothing.
  makeArchive(dir / "p.vpk", {{"demo", AE_IFDIR, "", 0700},
                              {"demo/run", AE_IFREG, "r", 06755},
                              {"demo/sym", AE_IFLNK, "", 0777, "/etc/passwd"},
                              {"demo/hard", AE_IFREG, "", 0644, "demo/run"},
                              {"demo/fifo", AE_IFIFO, "", 0644}});
  ASSERT_TRUE(pb::extractTarGz(dir / "p.vpk", dir / "router"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "router/demo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // directories always 0755
  ASSERT_EQ(::stat((dir / "router/demo/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);  // set-id bits never applied
  // Reading the status of the link itself matters here, since a plain existence check would follow
  // it to its target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "router/demo/sym")));
  EXPECT_FALSE(std::filesystem::exists(dir / "router/demo/hard"));
  EXPECT_TRUE(
      std::filesystem::is_regular_file(dir / "router/demo/fifo"));  // installer: a plain file

  ASSERT_TRUE(pb::extractGzTar(dir / "p.vpk", dir / "sign"));
  EXPECT_FALSE(std::filesystem::exists(dir / "sign/demo/fifo"));  // pb-sign: skipped
  EXPECT_EQ(pbtest::readFile(dir / "sign/demo/run"), "r");
}

TEST(VpkReader, BadInputFailsWithAMessage) {
  TempDir dir;
  // The tar itself is well formed but was written without gzip, so only the missing compression
  // can cause the error.
  makeArchive(dir / "plain.tar", {{"demo/manifest.json", AE_IFREG, "{}"}}, false);
  EXPECT_EQ(pb::extractTarGz(dir / "plain.tar", dir / "o1").error().message(),
            "gzip: invalid header");
  writeFile(dir / "text.vpk", "hello, not an archive");
  EXPECT_FALSE(pb::extractTarGz(dir / "text.vpk", dir / "o2"));
  writeFile(dir / "empty.vpk", "");
  EXPECT_FALSE(pb::extractTarGz(dir / "empty.vpk", dir / "o3"));
  EXPECT_EQ(pb::extractTarGz(dir / "none.vpk", dir / "o4").error().message(),
            "open " + (dir / "none.vpk") + ": no such file or directory");

  // Cut in the middle of a file's data.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  makeArchive(dir / "full.vpk", {{"demo/data", AE_IFREG, big}});
  const std::string whole = pbtest::readFile(dir / "full.vpk");
  // Half of the compressed bytes are kept, so the gzip stream stops before its end and extraction
  // must report failure, not a short file.
  writeFile(dir / "cut.vpk", whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(pb::extractTarGz(dir / "cut.vpk", dir / "o5"));
}

TEST(VpkReader, Limits) {
  TempDir dir;
  makeArchive(
      dir / "a.vpk",
      {{"a", AE_IFREG, std::string(3000, 'a')}, {"b", AE_IFREG, "b"}, {"c", AE_IFREG, "c"}});
  EXPECT_EQ(pb::extractTarGz(dir / "a.vpk", dir / "o1", {.maxBytes = 2000, .maxEntries = 10})
                .error()
                .message(),
            "archive expands beyond 2000 bytes");
  EXPECT_EQ(pb::extractTarGz(dir / "a.vpk", dir / "o2", {.maxBytes = 1 << 20, .maxEntries = 2})
                .error()
                .message(),
            "archive holds more than 2 entries");
  // The contents add up to 3000 + 1 + 1 = 3002 bytes in three entries, so reaching either limit
  // exactly is allowed and only going past it fails.
  EXPECT_TRUE(pb::extractTarGz(dir / "a.vpk", dir / "o3", {.maxBytes = 3002, .maxEntries = 3}));
}

TEST(CleanPath, Lexical) {
  EXPECT_EQ(pb::cleanPath("/tmp/x/../y//z/."), "/tmp/y/z");
  EXPECT_EQ(pb::cleanPath("/tmp/d//../../etc"), "/etc");
  // An absolute path cannot climb above the root, so the extra ".." disappears, while a relative
  // path keeps the ".." it cannot cancel.
  EXPECT_EQ(pb::cleanPath("/.."), "/");
  EXPECT_EQ(pb::cleanPath("a/../../b"), "../b");
}

}  // namespace
