// SPDX-License-Identifier: Apache-2.0
#pragma once
// Plain-text tables for people: columns padded to their widest cell (by
// display width, so CJK names line up), two spaces apart.

#include <string>
#include <vector>

namespace pb::cli {

using Row = std::vector<std::string>;

std::string renderTable(const Row& header, const std::vector<Row>& rows);

// Columns a text takes on a terminal: wide East Asian characters count two.
size_t displayWidth(const std::string& text);

}  // namespace pb::cli
