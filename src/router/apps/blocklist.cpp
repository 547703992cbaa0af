// SPDX-License-Identifier: Apache-2.0
#include "router/apps/blocklist.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/go_text.hpp"
#include "common/json_wire.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace pb {

namespace {

// Fetches a JSON list of blocked app names over HTTP and keeps it as an in-memory set that start
// checks consult. startWatcher launches refreshes on their own threads; each one fetches, swaps
// the set if that succeeded, and then marks a refresh as ended, which releases waitFirstRefresh.
// mutex_ guards the names and the disabled flag, refreshedMutex_ only the flag the waiters look
// at.
constexpr auto kRefreshInterval = std::chrono::hours(6);
constexpr long kFetchTimeoutMs = 10'000;
constexpr size_t kMaxDocumentBytes = 1 << 20;

// Returning less than it was given makes curl abort the transfer. With 1,048,000 bytes held, a
// chunk of 1,000 would pass the limit of 1,048,576, so 0 is returned and the fetch fails.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * count > kMaxDocumentBytes) return 0;
  body->append(data, size * count);
  return size * count;
}

}  // namespace

Result<BlocklistData> fetchBlocklist(const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("curl init failed");
  std::string body;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kFetchTimeoutMs);
  // Fetches run on several threads, where curl's signal-based timeouts must not be used.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    // curl may leave the buffer empty, in which case the generic text for the code is used.
    return failf("Get {}: {}", gotext::quote(url),
                 errorText[0] ? errorText : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fail("EOF");
  const auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return fail("invalid blocklist document");
  BlocklistData data;
  json::read(*doc, "_comment", data.Comment);
  json::read(*doc, "_format", data.Format);
  json::read(*doc, "_updated", data.Updated);
  json::read(*doc, "blocked", data.Blocked);
  return data;
}

// The flag outlives the clearing: later refreshes still fetch, but replace then leaves the set
// empty.
void Blocklist::disable() {
  PB_LOG("[pb] ⚠ blocklist 已通过 PB_DISABLE_BLOCKLIST=1 禁用（仅 debug 用）");
  std::unique_lock lock(mutex_);
  disabled_ = true;
  names_.clear();
}

void Blocklist::replace(const std::vector<std::string>& names) {
  std::set<std::string> fresh;
  for (const auto& name : names) {
    std::string entry = text::lowerAscii(text::trimSpace(name));
    if (!entry.empty()) fresh.insert(std::move(entry));
  }
  // The new set is built before locking, so lookups wait only for the move.
  std::unique_lock lock(mutex_);
  if (!disabled_) names_ = std::move(fresh);
}

bool Blocklist::isAppNameBlocked(const std::string& name) const {
  const std::string key = text::lowerAscii(name);
  std::shared_lock lock(mutex_);
  return names_.contains(key);
}

Status Blocklist::admitStart(const std::string& appID) const {
  if (isAppNameBlocked(appID)) return failf("应用 '{}' 在 Proofbed 黑名单中", appID);
  return {};
}

size_t Blocklist::size() const {
  std::shared_lock lock(mutex_);
  return names_.size();
}

// A failed fetch leaves names_ as it was, so the size logged below is then that of the old list.
void Blocklist::refresh(const std::string& url) {
  auto data = fetchBlocklist(url);
  if (!data) {
    PB_LOG("[pb] blocklist: 拉 blockname.json 失败（用旧数据）: {}", data.error().message());
  } else {
    replace(data->Blocked);
  }
  PB_LOG("[pb] blocklist refreshed: {} names", size());
  {
    // Set under the mutex so a waiter cannot miss the notification between testing the flag and
    // sleeping.
    std::lock_guard lock(refreshedMutex_);
    refreshed_ = true;
  }
  refreshedChanged_.notify_all();
}

void Blocklist::waitFirstRefresh() {
  std::unique_lock lock(refreshedMutex_);
  refreshedChanged_.wait(lock, [this] { return refreshed_; });
}

// The detached thread uses this object, so the Blocklist must outlive every refresh it starts.
void Blocklist::refreshAside(const std::string& url) {
  // A fetch may take its whole time limit, so never on the watch loop.
  std::thread([this, url] { refresh(url); }).detach();
}

void Blocklist::startWatcher(std::string url) {
  refreshAside(url);
  watches_.every(kRefreshInterval, [this, url] {
    // std::thread throws system_error when no thread can be started; that round is skipped and the
    // timer goes on.
    try {
      refreshAside(url);
    } catch (const std::system_error& e) {
      PB_LOG("[pb] blocklist: refresh skipped: {}", e.what());
    }
  });
}

}  // namespace pb
