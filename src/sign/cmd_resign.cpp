// SPDX-License-Identifier: Apache-2.0
// pb-sign resign: the publisher checks a developer's delivery package, has
// its manifest stamped and signed by the stamping script, checks the new
// signature against the publisher's public key and packs the package again.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/file_bytes.hpp"
#include "common/flags.hpp"
#include "common/fs_tree.hpp"
#include "common/host_claim.hpp"
#include "common/integrity.hpp"
#include "common/json_wire.hpp"
#include "common/keys.hpp"
#include "common/manifest_writer.hpp"
#include "common/process_runner.hpp"
#include "common/sha256.hpp"
#include "common/time_text.hpp"
#include "common/unique_fd.hpp"
#include "common/vpk.hpp"
#include "sign/fatal.hpp"
#include "sign/sign_app.hpp"

namespace pb::sign {

namespace {

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Pairs with baseName to build a path beside the output: "out.vpk" gives ".", "/out.vpk" gives "/"
// and "d/out.vpk" gives "d".
std::string dirName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reports on the unpacked package without changing it. The signature is tested against the raw
// manifest bytes, since a parsed object does not keep their exact layout. The return value comes
// from the digest list: 2 when a listed file's digest differs, otherwise 0, also when the manifest
// has no such list.
int checkOnly(const std::string& pkgDir, const std::string& manifestBytes,
              const json::Map& manifest, const std::string& pubkeyPath) {
  auto sig = readWholeFile(pkgDir + "/manifest.json.sig");
  if (!sig) {
    fmt::print("⚠ manifest.json.sig 不存在（这个包可能从未签过）\n");
  } else if (!pubkeyPath.empty()) {
    auto pub = loadRSAPublicKey(pubkeyPath);
    if (!pub) dief("load pubkey: {}", pub.error().message());
    if (auto s = verifyRSASHA256(*pub, manifestBytes, *sig); s) {
      fmt::print("✓ manifest.json.sig 验签通过（RSA-3072-SHA256-PKCS1v15）\n");
    } else {
      fmt::print("❌ manifest.json.sig 验签失败（公钥不匹配或签名损坏）: {}\n", s.error().message());
    }
  } else {
    fmt::print("⚠ 没给 --pubkey，跳过验签（manifest.json.sig 存在，{} 字节）\n", sig->size());
  }

  const auto integrity = manifest.find("integrity");
  // The tests run left to right: contains must succeed before the const subscript, which requires
  // the key to exist.
  if (integrity == manifest.end() || !integrity->is_object() || !integrity->contains("files") ||
      !(*integrity)["files"].is_array()) {
    fmt::print("⚠ manifest.json 没有 integrity.files 字段\n");
    return 0;
  }
  const auto& files = (*integrity)["files"];
  fmt::print("\n完整性文件清单（{} 项）:\n", files.size());
  size_t ok = 0, bad = 0;
  for (const auto& entry : files) {
    std::string path, want;
    if (entry.is_object()) {
      if (auto p = entry.find("path"); p != entry.end() && p->is_string())
        path = p->get<std::string>();
      if (auto h = entry.find("sha256"); h != entry.end() && h->is_string())
        want = h->get<std::string>();
    }
    const bool match = hashFileHex(pkgDir + "/" + path) == want;
    match ? ++ok : ++bad;
    fmt::print("  {} {}  {}\n", match ? "✓" : "✗", want.substr(0, 12), path);
  }
  if (bad > 0) {
    fmt::print("\n❌ {} 个文件 sha256 不匹配（{} 个 OK）\n", bad, ok);
    std::fflush(stdout);
    return 2;
  }
  fmt::print("\n✓ 所有 {} 个文件完整性校验通过\n", ok);
  return 0;
}

// Regular files under scripts/ and app/bin/, counted for the report.
void countAppmarketFiles(const std::string& root, const std::string& rel, size_t& count) {
  // An empty rel marks the package root; adding no slash there keeps paths relative, so that
  // "scripts/run.sh" counts and "app/lib/x" does not.
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  for (const auto& name : sortedEntryNames(dir)) {
    const std::string relPath = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // Links are not followed: a link to a directory is not walked, but counts as one entry when
    // its path matches. An entry that cannot be examined is passed over.
    if (::lstat((root + "/" + relPath).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      countAppmarketFiles(root, relPath, count);
    } else if (relPath != "manifest.json.sig" &&
               (relPath.starts_with("scripts/") || relPath.starts_with("app/bin/"))) {
      ++count;
    }
  }
}

void writeResignMeta(const std::string& pkgDir, const std::string& gwid,
                     const std::string& issuedTo, const std::string& input) {
  // The record is placed inside the package directory and so ends up in the new archive. An ID
  // that was not given is stored as empty text.
  json::Ordered meta = json::Ordered::object();
  meta["gwid"] = gwid;
  meta["issued_to"] = issuedTo;
  meta["resigned_at"] = timetext::utcSeconds(timetext::now());
  meta["resigned_by"] = "corvane-appmarket-official";
  meta["source_vpk"] = baseName(input);
  (void)replaceFileAtomically(pkgDir + "/.resign-meta.json", json::indented(meta), 0644);
}

// Packs into a temporary file beside the output and renames it into place:
// the input, which may be the output, is never left truncated.
void packAtomically(const std::string& tmpDir, const std::string& output) {
  // The temporary file shares the output's directory because rename cannot cross file systems. For
  // "d/out.vpk" the name is "d/.out.vpk.pb-resign-" plus six characters chosen by mkstemp.
  std::string temp = dirName(output) + "/." + baseName(output) + ".pb-resign-XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) dief("打包失败: {}", sysError("open " + output, errno).message());
  TempPath guard(temp);
  // umask returns the old mask only while setting a new one, so it is cleared and put back at
  // once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat existing {};
  // mkstemp creates the file for its owner alone. An existing output passes on its permission
  // bits; a new one gets the usual mode, so mask 022 gives 0644.
  const mode_t mode =
      ::stat(output.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : (0666 & ~mask);
  (void)::fchmod(fd.get(), mode);
  if (auto s = writeGzTar(tmpDir, fd.get()); !s) dief("打包失败: {}", s.error().message());
  // The data must reach the disk before the rename gives it the final name, and close can still
  // report a write error. The descriptor is released from fd so that it is not closed twice.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    dief("打包失败: {}", sysError("write " + output, errno).message());
  }
  if (::rename(temp.c_str(), output.c_str()) != 0) {
    dief("打包失败: {}", sysError("rename " + output, errno).message());
  }
  guard.release();
}

}  // namespace

// Unpacks into a temporary directory, then either reports through checkOnly or alters, stamps,
// verifies and repacks the package, in that order. Wrong usage returns 1 and a finished resign 0;
// later failures end the process through die or dief, and the output is replaced only by the
// rename in packAtomically.
int cmdResign(const std::vector<std::string>& args, const std::optional<std::string>& stampScript) {
  std::string keyPath, pubkeyPath, gwid, issuedTo;
  bool stripHostClaim = false;
  bool checkOnlyMode = false;
  FlagSet flags("resign");
  flags.addString("key", &keyPath, "Corvane 官方 RSA 私钥（必填）");
  flags.addString("pubkey", &pubkeyPath, "Corvane 官方 RSA 公钥（必填，自验签用）");
  flags.addString("gwid", &gwid, "目标设备 GWID（可选，写到 manifest.publisher.gwid）");
  flags.addString("issued-to", &issuedTo, "重签发给谁（可选）");
  flags.addBool("strip-host-claim", &stripHostClaim, "重签时移除包内 pb.host-claim*");
  flags.addBool("check-only", &checkOnlyMode, "不写出新包，只验证完整性");
  flags.parseOrExit(args);
  if (flags.args().empty()) {
    std::fputs("用法: pb-sign resign [选项] <input.vpk> [<output.vpk>]\n", stderr);
    return 1;
  }
  const std::string input = flags.args()[0];
  const std::string output = flags.args().size() > 1 ? flags.args()[1] : input;
  if (!checkOnlyMode && (keyPath.empty() || pubkeyPath.empty())) {
    std::fputs("ERROR: --key 和 --pubkey 必填（除非 --check-only）\n", stderr);
    return 1;
  }

  std::string tmpTemplate = fs::tempDir() + "/pb-resign-XXXXXX";
  // mkdtemp writes the chosen name into the string, so tmpTemplate holds the real path from here
  // on.
  if (::mkdtemp(tmpTemplate.data()) == nullptr)
    dief("tmpdir: {}", sysError("mkdtemp", errno).message());
  TempPath tmp(tmpTemplate);

  if (auto s = extractGzTar(input, tmp.path()); !s) {
    dief("解压失败: {}\n（.vpk 应该是 tar.gz 格式）", s.error().message());
  }
  const auto top = sortedEntryNames(tmp.path());
  struct stat st {};
  // Using lstat means a link in place of the directory is refused; the later package paths are all
  // built on this one entry.
  if (top.size() != 1 || ::lstat((tmp.path() + "/" + top[0]).c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    die("解压后顶层应该只有一个目录（应用 ID）");
  }
  const std::string pkgDir = tmp.path() + "/" + top[0];

  auto manifestBytes = readWholeFile(pkgDir + "/manifest.json");
  if (!manifestBytes) dief("读 manifest.json 失败: {}", manifestBytes.error().message());
  auto manifest = parseManifestObject(*manifestBytes);
  if (!manifest) dief("解析 manifest.json 失败: {}", manifest.error().message());

  if (checkOnlyMode) {
    const int status = checkOnly(pkgDir, *manifestBytes, *manifest, pubkeyPath);
    std::fflush(stdout);
    return status;
  }

  // Changes to the contents come before the stamping script runs, so it sees the tree that is
  // about to be packed.
  if (!gwid.empty() || !issuedTo.empty()) writeResignMeta(pkgDir, gwid, issuedTo, input);
  if (stripHostClaim) {
    ::unlink((pkgDir + "/pb.host-claim").c_str());
    ::unlink((pkgDir + "/pb.host-claim.sig").c_str());
    fmt::print("已移除 pb.host-claim*\n");
  }
  // Tested this late because a check-only run needs no script.
  if (!stampScript) die("stamp_manifest.sh 未找到（设置 STAMP_MANIFEST 环境变量，或放到标准位置）");

  // Text still buffered here could otherwise appear after whatever the script prints.
  std::fflush(stdout);
  RealProcessRunner runner;
  const Outcome stamped = runner.run(
      Command{{*stampScript, "--key", keyPath, "--pubkey", pubkeyPath, "--no-backup", pkgDir},
              std::nullopt,
              "",
              Capture::None});
  if (!stamped.status) dief("stamp_manifest.sh 失败: {}", stamped.status.error().message());

  // Both files are read after stamping, because manifestBytes still holds the earlier manifest. A
  // signature that cannot be read becomes empty text and fails the check below.
  const std::string stampedManifest = readWholeFile(pkgDir + "/manifest.json").value_or("");
  const std::string stampedSig = readWholeFile(pkgDir + "/manifest.json.sig").value_or("");
  auto pub = loadRSAPublicKey(pubkeyPath);
  if (!pub) dief("load pubkey for verify: {}", pub.error().message());
  // Verified before packing, so a key pair that does not match leaves an existing output
  // untouched.
  if (auto s = verifyRSASHA256(*pub, stampedManifest, stampedSig); !s) {
    dief("自验签失败（钥匙对不匹配？）: {}", s.error().message());
  }

  size_t counted = 0;
  countAppmarketFiles(pkgDir, "", counted);
  // Packs the parent of pkgDir, so the archive again has the single top directory that the check
  // after unpacking demands.
  packAtomically(tmp.path(), output);

  fmt::print(
      "\n官方重签完成 ✓\n  输入:     {}\n  输出:     {}\n  私钥:     {}\n  文件数:   {}\n"
      "  签名算法: RSA-3072-SHA256-PKCS1v15\n  自验签:   通过\n",
      input, output, keyPath, counted);
  if (!gwid.empty()) fmt::print("  GWID:     {}\n", gwid.size() > 12 ? displayID(gwid) : gwid);
  if (!issuedTo.empty()) fmt::print("  发给:     {}\n", issuedTo);
  fmt::print("  签名工具: {}\n", *stampScript);
  std::fflush(stdout);
  return 0;
}

}  // namespace pb::sign
