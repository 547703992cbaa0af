// SPDX-License-Identifier: Apache-2.0
// pb-sign manifest: the developer's integrity list and Ed25519 signature.

#include <fmt/format.h>

#include <cstdio>

#include "common/file_bytes.hpp"
#include "common/flags.hpp"
#include "common/integrity.hpp"
#include "common/keys.hpp"
#include "common/manifest_writer.hpp"
#include "sign/fatal.hpp"
#include "sign/sign_app.hpp"

namespace pb::sign {

int cmdManifest(const std::vector<std::string>& args) {
  std::string keyPath;
  std::string appDir;
  FlagSet flags("manifest");
  flags.addString("key", &keyPath, "开发者 Ed25519 私钥（必填）");
  flags.addString("app-dir", &appDir, "cvpkg 应用目录（必填）");
  flags.parseOrExit(args);
  if (keyPath.empty() || appDir.empty()) {
    std::fputs(usageText().c_str(), stderr);
    return 1;
  }

  const std::string manifestPath = appDir + "/manifest.json";
  auto original = readWholeFile(manifestPath);
  if (!original) dief("read manifest: {}", original.error().message());
  auto key = loadEd25519Key(keyPath);
  if (!key) dief("load key: {}", key.error().message());

  // The list is taken before the manifest is rewritten, so its own entry
  // carries the digest of the manifest as the developer left it.
  Integrity integrity;
  collectFiles(appDir, "", integritySkippedNames(), integrity.files);

  auto object = parseManifestObject(*original);
  if (!object) dief("parse manifest: {}", object.error().message());
  const std::string text = serializeManifest(*object, integrity);

  mustWrite(manifestPath, text);
  auto signature = signEd25519(*key, text);
  if (!signature) dief("sign manifest: {}", signature.error().message());
  mustWrite(appDir + "/manifest.json.sig", *signature);

  fmt::print("签名成功: {}/manifest.json.sig ({} 个文件)\n", appDir, integrity.files.size());
  return 0;
}

}  // namespace pb::sign
