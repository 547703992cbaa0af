#include "common/manifest.hpp"

#include <fmt/format.h>

namespace pb {

namespace {

std::string kindOf(const json::Map& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error typeError(const json::Map& v, std::string_view field, std::string_view want) {
  return Error(fmt::format("cannot unmarshal {} into field {} of type {}", kindOf(v), field, want));
}

// Null leaves a field as it was, like a missing key.
Status readString(const json::Map& obj, std::string_view key, std::string& out) {
  const json::Map* v = json::findKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return std::unexpected(typeError(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

Status readStrings(const json::Map& obj, std::string_view key, std::vector<std::string>& out) {
  const json::Map* v = json::findKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return std::unexpected(typeError(*v, key, "[]string"));
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::unexpected(typeError(item, key, "string"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Status readInteger(const json::Map& obj, std::string_view key, long long& out) {
  const json::Map* v = json::findKey(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<unsigned long long>() > 9223372036854775807ULL) {
      return std::unexpected(typeError(*v, key, "int"));
    }
    out = v->get<long long>();
    return {};
  }
  return std::unexpected(typeError(*v, key, "int"));
}

Status readPorts(const json::Map& obj, std::vector<ManifestPort>& out) {
  const json::Map* v = json::findKey(obj, "ports");
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return std::unexpected(typeError(*v, "ports", "[]port"));
  std::vector<ManifestPort> ports;
  for (const auto& item : *v) {
    ManifestPort port;
    if (item.is_null()) {
      ports.push_back(port);
      continue;
    }
    if (!item.is_object()) return std::unexpected(typeError(item, "ports", "port"));
    if (auto s = readString(item, "name", port.name); !s) return s;
    if (auto s = readInteger(item, "default", port.defaultPort); !s) return s;
    if (auto s = readString(item, "protocol", port.protocol); !s) return s;
    ports.push_back(std::move(port));
  }
  out = std::move(ports);
  return {};
}

}  // namespace

std::string jsonErrorText(const std::exception& error) {
  std::string text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

Result<CvpkgManifest> parseManifest(std::string_view bytes) {
  json::Map root;
  try {
    root = json::Map::parse(bytes);
  } catch (const std::exception& e) {
    return fail(jsonErrorText(e));
  }
  CvpkgManifest m;
  if (root.is_null()) return m;
  if (!root.is_object()) return std::unexpected(typeError(root, "manifest", "object"));
  for (auto s :
       {readString(root, "id", m.id), readString(root, "name", m.name),
        readString(root, "version", m.version), readStrings(root, "architectures", m.architectures),
        readString(root, "entrypoint", m.entrypoint), readPorts(root, m.ports),
        readStrings(root, "permissions", m.permissions), readString(root, "network", m.network)}) {
    if (!s) return std::unexpected(s.error());
  }
  if (const json::Map* integrity = json::findKey(root, "integrity");
      integrity && !integrity->is_null()) {
    if (!integrity->is_object())
      return std::unexpected(typeError(*integrity, "integrity", "object"));
    m.integrity = *integrity;
  }
  return m;
}

bool completeManifest(CvpkgManifest& manifest, std::string_view firstEntryName) {
  const bool hadNoID = manifest.id.empty();
  if (manifest.id.empty()) manifest.id = manifest.name;
  if (manifest.id.empty()) manifest.id = std::string(firstEntryName);
  if (manifest.name.empty()) manifest.name = manifest.id;
  return hadNoID;
}

bool manifestComplete(const CvpkgManifest& manifest) {
  return !manifest.id.empty() && !manifest.version.empty();
}

std::string primaryArchitecture(const CvpkgManifest& manifest) {
  return manifest.architectures.empty() ? "amd64" : manifest.architectures.front();
}

long long manifestPort(const CvpkgManifest& manifest) {
  return manifest.ports.empty() ? 0 : manifest.ports.front().defaultPort;
}

}  // namespace pb
