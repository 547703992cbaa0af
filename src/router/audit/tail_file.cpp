#include "router/audit/tail_file.hpp"

#include "common/fs.hpp"

namespace pb {

std::vector<std::string> tailFile(const std::string& path, size_t n) {
  const auto text = fs::readRegularNoFollow(path);
  if (!text) return {};
  // Walk back from the end so only the wanted pieces are copied.
  std::vector<std::string> pieces;
  size_t end = text->size();
  while (pieces.size() < n) {
    const size_t newline = end == 0 ? std::string::npos : text->rfind('\n', end - 1);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    pieces.push_back(text->substr(start, end - start));
    if (newline == std::string::npos) break;
    end = newline;
  }
  return {pieces.rbegin(), pieces.rend()};
}

}  // namespace pb
