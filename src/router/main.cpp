#include "common/log.hpp"

int main() {
  PB_LOG("[pb] starting");
  return 0;
}
