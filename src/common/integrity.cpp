// SPDX-License-Identifier: Apache-2.0
#include "common/integrity.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/sha256.hpp"

namespace pb {

// Lists a package tree with the hash of each file and puts the result into the JSON block of a
// manifest. collectFiles walks the tree through sortedEntryNames and fills the list that toJson
// writes out in the order it finds it. Nothing sorts it later, so the walk alone fixes the order.
json::Ordered Integrity::toJson() const {
  json::Ordered list = json::Ordered::array();
  for (const auto& f : files) {
    json::Ordered entry = json::Ordered::object();
    entry["path"] = f.path;
    entry["sha256"] = f.sha256;
    list.push_back(std::move(entry));
  }
  json::Ordered out = json::Ordered::object();
  out["algorithm"] = algorithm;
  out["signature_algorithm"] = signatureAlgorithm;
  out["signature_file"] = signatureFile;
  out["files"] = std::move(list);
  return out;
}

const std::set<std::string>& integritySkippedNames() {
  static const std::set<std::string> kNames = {"manifest.json.sig", "pb.host-claim",
                                               "pb.host-claim.sig"};
  return kNames;
}

// readdir gives no particular order; sorting makes the list repeatable.
std::vector<std::string> sortedEntryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Directories are sorted by name, not by full path: with a directory "a" and a file "a.txt", "a/x"
// comes before "a.txt", though '.' sorts before '/'. Skipped names apply to non-directories only;
// a directory with such a name is still walked.
void collectFiles(const std::string& root, const std::string& relDir,
                  const std::set<std::string>& skip, std::vector<FileHash>& out) {
  const std::string dir = relDir.empty() ? root : root + "/" + relDir;
  for (const auto& name : sortedEntryNames(dir)) {
    const std::string rel = relDir.empty() ? name : relDir + "/" + name;
    struct stat st {};
    // lstat: a link to a directory is an entry of its own, hashed (or not) as a file.
    const bool isDir = ::lstat((root + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (isDir) {
      collectFiles(root, rel, skip, out);
    } else if (!skip.contains(name)) {
      out.push_back(FileHash{rel, hashFileHex(root + "/" + rel)});
    }
  }
}

}  // namespace pb
