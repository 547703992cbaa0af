// SPDX-License-Identifier: Apache-2.0
// A multipart/form-data upload: the first line of the input is the
// Content-Type header, the rest the body.
#include "router/http/multipart.hpp"

#include "fuzz_target.hpp"

PB_FUZZ_TARGET(multipart) {
  const auto input = pb::fuzz::text(data, size);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  pb::http::Headers headers;
  headers.add("Content-Type", std::string(input.substr(0, newline)));
  auto request = pb::http::makeRequest("POST", "/api/install", headers,
                                       std::string(input.substr(newline + 1)));
  auto reader = pb::http::MultipartReader::open(request);
  if (!reader) return 0;
  char chunk[97];
  for (int parts = 0; parts < 1000; ++parts) {
    auto part = reader->nextPart();
    if (!part || !*part) break;
    for (;;) {
      auto got = reader->read(chunk);
      if (!got || *got == 0) break;
    }
  }
  return 0;
}
