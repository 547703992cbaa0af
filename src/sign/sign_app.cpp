// SPDX-License-Identifier: Apache-2.0
#include "sign/sign_app.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace pb::sign {

namespace {

// True for whatever stat can reach, directories included; a dangling link counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Pads the name to 21 columns so the descriptions line up; a longer name is not cut but pushes its
// text right.
std::string option(std::string_view name, std::string_view text) {
  return fmt::format("  {:<21}{}\n", name, text);
}

}  // namespace

std::string usageText() {
  std::string u;
  u += "pb-sign v2: Proofbed 签名工具\n\n子命令:\n";
  u += "  pb-sign host-claim [选项]\n";
  u += "    签宿主特权授权（per-app，PB_HOST Ed25519 钥匙签）\n\n";
  u += "  pb-sign manifest [选项] <app_dir>\n";
  u += "    签 cvpkg 包完整性（开发者用）\n\n";
  u += "  pb-sign resign [选项] <input.vpk> [<output.vpk>]\n";
  u += "    官方重签开发者的 .vpk 交付包（用 Corvane 官方 RSA 私钥）\n";
  u += "    算法与 Corvane appmarket 兼容（RSA-3072-SHA256）\n\n";
  u += "resign 选项:\n";
  u += option("--key <file>", "Corvane 官方 RSA 私钥（必填，与 stamp_manifest.sh 同款）");
  u += option("--pubkey <file>", "Corvane 官方 RSA 公钥（必填，用于自验签）");
  u += option("--gwid <hex>", "目标设备 GWID（可选；写到 manifest.publisher.gwid）");
  u += option("--issued-to <id>", "重签发给谁（可选；写到 manifest.publisher.issued_to）");
  u += option("--strip-host-claim", "重签时移除包内 pb.host-claim*（强制重新走官方授权）");
  u += option("--check-only", "不写出新包，只验证 manifest+sig 的完整性");
  u += "\n";
  u += "host-claim 选项:\n";
  u += option("--key <file>", "PB_HOST Ed25519 私钥（必填）");
  u += option("--app <id>", "应用 ID（必填）");
  u += option("--gwid <hex>", "目标设备 GWID（必填）");
  u += option("--grant <a,b,c>", "授权的宿主权限（必填，只能是 host 档）");
  u += option("--validity <dur>", "有效期，默认 1y");
  u += option("--out <prefix>", "输出前缀，默认 pb.host-claim");
  u += "\n";
  u += "示例:\n";
  u += "  # 你自己签发 host claim（改主路由类应用）\n";
  u += "  pb-sign host-claim --key pb-host.pem \\\n";
  u += "    --app com.example.wan-tuner --gwid 0123456789abcdef0123456789abcdef \\\n";
  u += "    --grant modify-system-files,bind-host-fs\n";
  return u;
}

std::optional<std::string> findStampScript(const char* envValue, const std::string& defaultPath) {
  // An unset or empty variable is skipped, and one naming a missing path falls through to the
  // candidates below instead of failing.
  if (envValue && *envValue && exists(envValue)) return std::string(envValue);
  // The two relative candidates depend on the working directory of the process.
  for (const std::string& candidate :
       {defaultPath, std::string("./stamp_manifest.sh"), std::string("../stamp_manifest.sh")}) {
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

int run(std::vector<std::string> args) {
  const std::optional<std::string> stampScript = findStampScript(std::getenv("STAMP_MANIFEST"));
  if (args.empty()) {
    std::fputs(usageText().c_str(), stderr);
    return 1;
  }
  // Copied before the erase, which would invalidate a reference to the first element.
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "-h" || command == "--help") {
    std::fputs(usageText().c_str(), stderr);
    return 0;
  }
  if (command == "manifest") return cmdManifest(args);
  if (command == "resign") return cmdResign(args, stampScript);
  if (command == "host-claim") return cmdHostClaim(args);
  std::fprintf(stderr, "未知子命令: %s\n\n", command.c_str());
  std::fputs(usageText().c_str(), stderr);
  return 1;
}

}  // namespace pb::sign
