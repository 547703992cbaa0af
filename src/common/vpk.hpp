// SPDX-License-Identifier: Apache-2.0
#pragma once
// The .vpk delivery package: a gzip-compressed tar of one top directory named
// by the app id. Readers refuse entries that would land outside the
// extraction directory and skip links; the writer emits directories and
// regular files only, depth first in byte order, with directory names
// carrying no trailing "/".

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace pb {

// Bounds on what one archive may expand to; an archive within the upload
// limit can otherwise fill the temporary file system.
struct ExtractLimits {
  uint64_t maxBytes = uint64_t{1} << 30;  // 1 GiB of file contents
  uint64_t maxEntries = 100000;
};

// The installer's reader: directories are created 0755 whatever they carry;
// every entry that is neither a directory nor a link becomes a regular file
// with the entry's rwx bits. Open, gzip and tar errors come back unchanged,
// an escaping name as "path traversal: NAME".
Status extractTarGz(const std::string& archive, const std::string& dest, ExtractLimits limits = {});

// pb-sign's reader: like extractTarGz, except that only regular files are
// written; devices, fifos and the like are skipped with the links.
Status extractGzTar(const std::string& archive, const std::string& dir, ExtractLimits limits = {});

// Packs the contents of `dir` (not `dir` itself) into a new or truncated
// archive file (mode 0666 before the umask). Symbolic links and other
// special files are left out. For a package, `dir` holds exactly the app's
// top directory, e.g. a staging directory with STAGE/<id>/manifest.json.
Status createGzTar(const std::string& dir, const std::string& archive);

// The same, written to an open descriptor (which stays open).
Status writeGzTar(const std::string& dir, int fd);

// Lexical path cleaning: "." and ".." resolved, repeated "/" collapsed.
std::string cleanPath(const std::string& path);

}  // namespace pb
