// SPDX-License-Identifier: Apache-2.0
// pb-fuzz: replays each target's corpus, then feeds it mutated corpus inputs
// for a given time. Without coverage feedback the mutations are blind, but
// they start from real inputs. Under the sanitizers a finding ends the
// program; the input that caused it is first saved beside the corpus as
// crash-<hash>, where the unit tests replay it from then on.
// usage: pb-fuzz CORPUS_ROOT SECONDS [TARGET...]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

namespace fs = std::filesystem;
using Input = std::vector<uint8_t>;

constexpr size_t kMaxInput = 64 << 10;

// Where the input under test goes if the program dies on it.
std::string gCrashDir;
const Input* gCurrent = nullptr;

void saveCurrentInput() {
  if (!gCurrent) return;
  const std::string bytes(gCurrent->begin(), gCurrent->end());
  char name[32];
  std::snprintf(name, sizeof name, "crash-%016zx", std::hash<std::string>{}(bytes));
  const auto path = fs::path(gCrashDir) / name;
  std::ofstream(path, std::ios::binary) << bytes;
  std::fprintf(stderr, "pb-fuzz: input saved as %s\n", path.c_str());
}

// Without the sanitizers a crash still saves its input.
void saveAndDie(int signal) {
  saveCurrentInput();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

std::vector<Input> readCorpus(const fs::path& dir) {
  std::vector<Input> inputs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return inputs;
}

void mutate(Input& input, const std::vector<Input>& corpus, std::mt19937_64& rng) {
  const auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(below(8));
  for (int i = 0; i < rounds; ++i) {
    switch (below(7)) {
      case 0:  // flip a bit
        if (!input.empty()) input[below(input.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1: {  // a byte parsers care about
        static const uint8_t kSpecial[] = {0,   '\r', '\n', ':', ';', '"', '=', '-', '/',  '.', '%',
                                           '<', '>',  ' ',  ',', '{', '}', '[', ']', 0xff, 0x80};
        if (!input.empty()) input[below(input.size())] = kSpecial[below(sizeof kSpecial)];
        break;
      }
      case 2: {  // delete a stretch
        if (input.empty()) break;
        const size_t at = below(input.size());
        const size_t n = 1 + below(std::min<size_t>(64, input.size() - at));
        input.erase(input.begin() + static_cast<long>(at),
                    input.begin() + static_cast<long>(at + n));
        break;
      }
      case 3: {  // repeat a stretch
        if (input.empty()) break;
        const size_t at = below(input.size());
        const size_t n = 1 + below(std::min<size_t>(256, input.size() - at));
        const Input piece(input.begin() + static_cast<long>(at),
                          input.begin() + static_cast<long>(at + n));
        const size_t times = 1 + below(16);
        for (size_t t = 0; t < times; ++t) {
          input.insert(input.begin() + static_cast<long>(at), piece.begin(), piece.end());
        }
        break;
      }
      case 4: {  // splice in a piece of another input
        const Input& other = corpus[below(corpus.size())];
        if (other.empty()) break;
        const size_t from = below(other.size());
        const size_t n = 1 + below(std::min<size_t>(256, other.size() - from));
        input.insert(input.begin() + static_cast<long>(below(input.size() + 1)),
                     other.begin() + static_cast<long>(from),
                     other.begin() + static_cast<long>(from + n));
        break;
      }
      case 5:  // cut the end off
        if (!input.empty()) input.resize(below(input.size()));
        break;
      default: {  // random bytes
        const size_t n = 1 + below(8);
        const size_t at = below(input.size() + 1);
        for (size_t k = 0; k < n; ++k) {
          input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
        }
        break;
      }
    }
  }
  if (input.size() > kMaxInput) input.resize(kMaxInput);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pb-fuzz CORPUS_ROOT SECONDS [TARGET...]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const double seconds = std::atof(argv[2]);
  std::vector<std::string> chosen(argv + 3, argv + argc);
  if (chosen.empty()) {
    for (const auto& [name, entry] : pb::fuzz::targets()) chosen.push_back(name);
  }
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(saveCurrentInput);
#else
  for (const int signal : {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS})
    std::signal(signal, saveAndDie);
#endif
  const auto perTarget =
      std::chrono::duration<double>(seconds / static_cast<double>(chosen.size()));
  std::mt19937_64 rng(std::random_device{}());
  for (const auto& name : chosen) {
    const auto found = pb::fuzz::targets().find(name);
    if (found == pb::fuzz::targets().end()) {
      std::fprintf(stderr, "pb-fuzz: no target %s\n", name.c_str());
      return 2;
    }
    const auto entry = found->second;
    gCrashDir = (root / name).string();
    auto corpus = readCorpus(root / name);
    if (corpus.empty()) corpus.emplace_back();
    for (const auto& input : corpus) {
      gCurrent = &input;
      entry(input.data(), input.size());
    }
    size_t runs = 0;
    const auto end = std::chrono::steady_clock::now() + perTarget;
    Input input;
    gCurrent = &input;
    while (std::chrono::steady_clock::now() < end) {
      input = corpus[rng() % corpus.size()];
      mutate(input, corpus, rng);
      entry(input.data(), input.size());
      ++runs;
    }
    gCurrent = nullptr;
    std::printf("%-14s %zu corpus inputs, %zu mutated runs\n", name.c_str(), corpus.size(), runs);
  }
  return 0;
}
