#include "cli/review_command.hpp"

namespace pb::cli {

int runReviewCommand(const std::vector<std::string>&, Console& console) {
  console.err << "proofbed review: not built yet\n";
  return 2;
}

}  // namespace pb::cli
