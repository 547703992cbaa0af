// SPDX-License-Identifier: Apache-2.0
// A form read back part by part gives every part's data exactly, wherever
// its delimiter falls against the reader's refills and whatever the size of
// the pieces it is read in.

#include "router/http/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pb::http {
namespace {

struct Part {
  std::string name;
  std::string data;
};

std::string formBody(const std::vector<Part>& parts) {
  std::string body = "preamble\r\n";
  for (const auto& part : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + part.name + "\"; filename=\"dir/" +
            part.name + ".vpk\"\r\n\r\n" + part.data + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

std::vector<Part> readBack(const std::string& body, size_t piece) {
  Headers headers;
  headers.add("Content-Type", "multipart/form-data; boundary=XyZ");
  auto request = makeRequest("POST", "/api/install", headers, body);
  auto form = MultipartReader::open(request);
  EXPECT_TRUE(form) << form.error().message();
  std::vector<Part> parts;
  std::vector<char> chunk(piece);
  while (true) {
    auto header = form->nextPart();
    EXPECT_TRUE(header) << header.error().message();
    if (!header || !*header) break;
    EXPECT_EQ((*header)->fileName, (*header)->name + ".vpk");
    Part part{(*header)->name, ""};
    while (true) {
      auto n = form->read(chunk);
      EXPECT_TRUE(n) << n.error().message();
      if (!n || *n == 0) break;
      part.data.append(chunk.data(), *n);
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

TEST(MultipartReader, EveryPartComesBackWhole) {
  constexpr size_t kRefill = 64 * 1024;
  // What the data around a refill may hold: the delimiter's first bytes
  // without the rest, and line ends.
  const std::string lookalike = "\r\n--XyQ\r\n-\r\n--";
  std::vector<std::vector<Part>> forms = {
      {{"a", ""}, {"b", "x"}},
      {{"a", lookalike + "tail"}, {"b", lookalike}},
  };
  // A delimiter (7 bytes) that ends before, across and at the first refill.
  const size_t dataStart = formBody({{"big", ""}}).find("\r\n\r\n") + 4;
  for (size_t shift : {0, 1, 3, 6, 7, 8, 40}) {
    std::string big(kRefill - dataStart - shift, 'd');
    for (size_t i = 0; i < big.size(); i += 997) big.replace(i, 3, "\r\n-");
    forms.push_back({{"big", big}, {"small", "s"}});
  }
  for (const auto& parts : forms) {
    const std::string body = formBody(parts);
    for (size_t piece : {size_t{1}, size_t{7}, kRefill}) {
      if (piece == 1 && body.size() > 4096) continue;
      const auto back = readBack(body, piece);
      ASSERT_EQ(back.size(), parts.size()) << "piece " << piece;
      for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(back[i].name, parts[i].name);
        EXPECT_EQ(back[i].data, parts[i].data) << parts[i].name << ", piece " << piece;
      }
    }
  }
}

}  // namespace
}  // namespace pb::http
