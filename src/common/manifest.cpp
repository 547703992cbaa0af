// SPDX-License-Identifier: Apache-2.0
#include "common/manifest.hpp"

namespace pb {

namespace {

// Turns manifest bytes into a CvpkgManifest and answers simple questions about the result.
// parseManifest reads the fields through the strict JSON helpers, leaves the list of ports to
// readPorts, and returns an error if any of them fails. completeManifest comes next, since it
// fills an empty id or name, and manifestComplete then judges the outcome. The last two functions
// reduce a list to its first entry or a fallback.
Status readPorts(const json::Map& obj, std::vector<ManifestPort>& out) {
  const json::Map* v = json::findKey(obj, "ports");
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return std::unexpected(json::typeError(*v, "ports", "[]port"));
  std::vector<ManifestPort> ports;
  for (const auto& item : *v) {
    ManifestPort port;
    // A null item keeps its place as a port with default values, so when it comes first
    // manifestPort returns 0.
    if (item.is_null()) {
      ports.push_back(port);
      continue;
    }
    if (!item.is_object()) return std::unexpected(json::typeError(item, "ports", "port"));
    if (auto s = json::readStrict(item, "name", port.name); !s) return s;
    if (auto s = json::readStrict(item, "default", port.defaultPort); !s) return s;
    if (auto s = json::readStrict(item, "protocol", port.protocol); !s) return s;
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
  if (!root.is_object()) return std::unexpected(json::typeError(root, "manifest", "object"));
  // The braced list runs all eight reads, left to right, before the loop looks at a result; with
  // several bad fields, the first in this order is the one reported.
  for (auto s : {json::readStrict(root, "id", m.id), json::readStrict(root, "name", m.name),
                 json::readStrict(root, "version", m.version),
                 json::readStrict(root, "architectures", m.architectures),
                 json::readStrict(root, "entrypoint", m.entrypoint), readPorts(root, m.ports),
                 json::readStrict(root, "permissions", m.permissions),
                 json::readStrict(root, "network", m.network)}) {
    if (!s) return std::unexpected(s.error());
  }
  if (const json::Map* integrity = json::findKey(root, "integrity");
      integrity && !integrity->is_null()) {
    if (!integrity->is_object())
      return std::unexpected(json::typeError(*integrity, "integrity", "object"));
    m.integrity = *integrity;
  }
  return m;
}

bool completeManifest(CvpkgManifest& manifest, std::string_view firstEntryName) {
  // Taken before the next lines fill the id. With id and name both empty and a first entry "demo",
  // both become "demo" and the result is true.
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
