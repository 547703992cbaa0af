// SPDX-License-Identifier: Apache-2.0
#include "router/http/cookies.hpp"

#include "common/text.hpp"

namespace pb::http {

namespace {

struct Pair {
  std::string name;
  std::string value;
  std::string text;  // as sent, trimmed
};

// "a=1; b=2" → {a,1}, {b,2}; pieces without "=" count as a value with an empty name.
std::vector<Pair> cookiePairs(std::string_view field) {
  std::vector<Pair> out;
  while (!field.empty()) {
    const auto semicolon = field.find(';');
    const std::string piece = text::trimSpace(field.substr(0, semicolon));
    field = semicolon == std::string_view::npos ? std::string_view() : field.substr(semicolon + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string::npos) {
      out.push_back({"", piece, piece});
    } else {
      out.push_back({text::trimSpace(std::string_view(piece).substr(0, eq)),
                     text::trimSpace(std::string_view(piece).substr(eq + 1)), piece});
    }
  }
  return out;
}

// The name a Set-Cookie value sets: the text before the first "=" of its
// first attribute.
std::string setCookieName(std::string_view value) {
  const std::string_view first = value.substr(0, value.find(';'));
  const auto eq = first.find('=');
  return eq == std::string_view::npos ? "" : text::trimSpace(first.substr(0, eq));
}

bool hasPrefix(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() &&
         text::equalsIgnoreCase(name.substr(0, prefix.size()), prefix);
}

}  // namespace

std::vector<std::string> cookieValues(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& field : headers.values("Cookie")) {
    for (auto& pair : cookiePairs(field)) {
      if (pair.name == name) out.push_back(std::move(pair.value));
    }
  }
  return out;
}

void removeCookies(Headers& headers, std::string_view namePrefix) {
  std::vector<std::string> kept;
  for (const auto& field : headers.values("Cookie")) {
    std::string rest;
    for (const auto& pair : cookiePairs(field)) {
      if (hasPrefix(pair.name, namePrefix)) continue;
      if (!rest.empty()) rest += "; ";
      rest += pair.text;
    }
    if (!rest.empty()) kept.push_back(std::move(rest));
  }
  headers.remove("Cookie");
  for (const auto& field : kept) headers.add("Cookie", field);
}

void removeSetCookies(Headers& headers, std::string_view namePrefix) {
  std::vector<std::string> kept;
  for (const auto& value : headers.values("Set-Cookie")) {
    if (!hasPrefix(setCookieName(value), namePrefix)) kept.push_back(value);
  }
  headers.remove("Set-Cookie");
  for (const auto& value : kept) headers.add("Set-Cookie", value);
}

std::string sessionCookie(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + std::string(value) + "; Path=/; HttpOnly; SameSite=Lax";
}

}  // namespace pb::http
