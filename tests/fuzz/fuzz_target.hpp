// SPDX-License-Identifier: Apache-2.0
#pragma once
// One fuzz target per parser of outside input. PB_FUZZ_TARGET(name) defines
// the body of a libFuzzer entry point: built alone with -DPB_FUZZ_STANDALONE
// it is LLVMFuzzerTestOneInput, otherwise it is registered under NAME so the
// unit tests can replay its corpus (tests/fuzz/corpus/NAME) and pb-fuzz can
// mutate it, all targets in one program.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace pb::fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

inline std::map<std::string, Entry>& targets() {
  static std::map<std::string, Entry> all;
  return all;
}

struct Registration {
  Registration(const char* name, Entry entry) { targets()[name] = entry; }
};

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace pb::fuzz

#ifdef PB_FUZZ_STANDALONE
#define PB_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#else
#define PB_FUZZ_TARGET(name)                                                      \
  static int fuzz_##name(const uint8_t* data, size_t size);                       \
  static const ::pb::fuzz::Registration registration_##name(#name, &fuzz_##name); \
  static int fuzz_##name(const uint8_t* data, size_t size)
#endif
