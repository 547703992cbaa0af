/*
 * Hands the process's arguments to runShim and exits with its status.
 */
#include "shim/shim.hpp"

int main(int argc, char** argv) { return pb::shim::runShim(argc, argv); }
