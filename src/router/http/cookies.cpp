// SPDX-License-Identifier: Apache-2.0
#include "router/http/cookies.hpp"

#include "common/text.hpp"

namespace pb::http {

namespace {

// Views into the field they were found in.
struct Pair {
  std::string_view name;
  std::string_view value;
  std::string_view text;  // as sent, trimmed
};

// "a=1; b=2" → {a,1}, {b,2}; pieces without "=" count as a value with an
// empty name. Calls EACH with every pair.
template <class Each>
void forEachCookiePair(std::string_view field, Each each) {
  while (!field.empty()) {
    const auto semicolon = field.find(';');
    const std::string_view piece = text::trimView(field.substr(0, semicolon));
    field = semicolon == std::string_view::npos ? std::string_view() : field.substr(semicolon + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      each(Pair{{}, piece, piece});
    } else {
      each(Pair{text::trimView(piece.substr(0, eq)), text::trimView(piece.substr(eq + 1)), piece});
    }
  }
}

// Calls EACH with the value of every Cookie field of HEADERS.
template <class Each>
void forEachCookieField(const Headers& headers, Each each) {
  for (const auto& [fieldName, value] : headers.fields()) {
    if (text::equalsIgnoreCase(fieldName, "Cookie")) each(std::string_view(value));
  }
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
  forEachCookieField(headers, [&](std::string_view field) {
    forEachCookiePair(field, [&](const Pair& pair) {
      if (pair.name == name) out.emplace_back(pair.value);
    });
  });
  return out;
}

void removeCookies(Headers& headers, std::string_view namePrefix) {
  std::vector<std::string> kept;
  forEachCookieField(headers, [&](std::string_view field) {
    std::string rest;
    forEachCookiePair(field, [&](const Pair& pair) {
      if (hasPrefix(pair.name, namePrefix)) return;
      if (!rest.empty()) rest += "; ";
      rest += pair.text;
    });
    if (!rest.empty()) kept.push_back(std::move(rest));
  });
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

// With neither Expires nor Max-Age, the browser drops the cookie when its session ends.
std::string sessionCookie(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + std::string(value) + "; Path=/; HttpOnly; SameSite=Lax";
}

}  // namespace pb::http
