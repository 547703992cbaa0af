// SPDX-License-Identifier: Apache-2.0
#pragma once
// The package manifest as the router reads it: record keys match without
// regard to letter case, unknown keys are ignored, and a field of the wrong
// JSON type refuses the whole manifest.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_wire.hpp"

namespace pb {

struct ManifestPort {
  std::string name;
  long long defaultPort = 0;  // key "default"
  std::string protocol;
};

struct CvpkgManifest {
  std::string id;
  std::string name;
  std::string version;
  std::vector<std::string> architectures;
  std::string entrypoint;
  std::vector<ManifestPort> ports;
  std::vector<std::string> permissions;
  std::string network;
  // Written by pb-sign and carried along; the router does not interpret it.
  std::optional<json::Map> integrity;
};

// Parses manifest bytes; the error is the parser's text (the caller adds
// "parse manifest: ").
Result<CvpkgManifest> parseManifest(std::string_view bytes);

// Applies the defaults: an empty id takes the name, then `firstEntryName`
// (the first entry of the unpacked archive's root); an empty name takes the
// id. Returns true when the manifest had no id of its own (native layout).
bool completeManifest(CvpkgManifest& manifest, std::string_view firstEntryName);

// Installable: non-empty id and version after the defaults.
bool manifestComplete(const CvpkgManifest& manifest);

// The first architecture, "amd64" when none is listed.
std::string primaryArchitecture(const CvpkgManifest& manifest);

// The first port's default, 0 without ports.
long long manifestPort(const CvpkgManifest& manifest);

// Strips nlohmann's "[json.exception.…] " tag from a parser message.
std::string jsonErrorText(const std::exception& error);

}  // namespace pb
