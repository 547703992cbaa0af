// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include "sign/sign_app.hpp"

int main(int argc, char** argv) {
  return pb::sign::run(std::vector<std::string>(argv + 1, argv + argc));
}
