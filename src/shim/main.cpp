// SPDX-License-Identifier: Apache-2.0
#include "shim/shim.hpp"

int main(int argc, char** argv) { return pb::shim::runShim(argc, argv); }
