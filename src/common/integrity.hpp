// SPDX-License-Identifier: Apache-2.0
#pragma once
// The integrity block that pb-sign writes into a manifest: every non-directory
// entry of the package tree with its SHA-256, in a depth-first walk with the
// entries of each directory in byte order.

#include <set>
#include <string>
#include <vector>

#include "common/json_wire.hpp"

namespace pb {

struct FileHash {
  std::string path;    // relative, "/"-separated, no leading "./"
  std::string sha256;  // empty when the file cannot be read
};

struct Integrity {
  std::string algorithm = "sha256";
  std::string signatureAlgorithm = "ed25519";
  std::string signatureFile = "manifest.json.sig";
  std::vector<FileHash> files;

  // Keys in the fixed order algorithm, signature_algorithm, signature_file, files.
  json::Ordered toJson() const;
};

// Names (at any depth) that never enter the list: the files that sign it.
const std::set<std::string>& integritySkippedNames();

// Appends the entries under root/relDir; a directory that cannot be listed
// contributes nothing. Links are hashed through their target.
void collectFiles(const std::string& root, const std::string& relDir,
                  const std::set<std::string>& skip, std::vector<FileHash>& out);

// The sorted names of a directory's entries (byte order); empty when unlistable.
std::vector<std::string> sortedEntryNames(const std::string& dir);

}  // namespace pb
