// SPDX-License-Identifier: Apache-2.0
#include "router/apps/registry.hpp"

#include <set>

#include "common/fs.hpp"

namespace pb {

namespace {
constexpr int kFirstAppUID = 1001;

std::optional<json::Map> readJsonFile(const std::string& path) {
  auto text = fs::readFile(path);
  if (!text) return std::nullopt;
  return json::parse(*text);
}
}  // namespace

Registry::Index loadIndex(const std::string& appsDir) {
  Registry::Index index;
  const auto doc = readJsonFile(appsDir + "/index.json");
  if (!doc || !doc->is_object()) return index;
  for (const auto& [id, record] : doc->items()) {
    // A record that is not an object is skipped on its own; the other apps still load.
    if (record.is_object()) index[id] = installedAppFromJson(record);
  }
  return index;
}

Registry::UIDMap loadUIDMap(const std::string& appsDir) {
  Registry::UIDMap uids;
  const auto doc = readJsonFile(appsDir + "/uid-map.json");
  if (!doc || !doc->is_object()) return uids;
  for (const auto& [id, value] : doc->items()) {
    int uid = 0;
    json::read(*doc, id, uid);
    if (value.is_number()) uids[id] = uid;
  }
  return uids;
}

std::vector<int> loadExistingHosts(const std::string& indexPath) {
  std::vector<int> hosts;
  const auto doc = readJsonFile(indexPath);
  if (!doc || !doc->is_object()) return hosts;
  for (const auto& [id, record] : doc->items()) {
    // Starts at 0 for each record, so one without a usable host_num fails the test below.
    int host = 0;
    if (record.is_object()) json::read(record, "host_num", host);
    if (host > 0) hosts.push_back(host);
  }
  return hosts;
}

// Gaps are filled first: with 1001 and 1003 used the answer is 1002, or 1004 if 1002 is busy. An
// empty `busy` is not called.
int nextFreeUID(const Registry::UIDMap& used, const Registry::UIDBusy& busy) {
  std::set<int> taken;
  for (const auto& [id, uid] : used) taken.insert(uid);
  int uid = kFirstAppUID;
  while (taken.contains(uid) || (busy && busy(uid))) ++uid;
  return uid;
}

Registry::Registry(std::string appsDir, UIDBusy uidBusy)
    : appsDir_(std::move(appsDir)), uidBusy_(std::move(uidBusy)) {}

void Registry::load() {
  // Both files are read before the lock is taken, so slow disk access does not block other
  // callers; the two maps are then swapped in together.
  auto uids = loadUIDMap(appsDir_);
  auto index = loadIndex(appsDir_);
  std::lock_guard lock(mutex_);
  uidMap_ = std::move(uids);
  index_ = std::move(index);
  indexText_.reset();
}

std::optional<InstalledApp> Registry::find(const std::string& appID) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(appID);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

bool Registry::isRunning(const std::string& appID) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(appID);
  return it != index_.end() && it->second.State == kStateRunning;
}

std::vector<std::string> Registry::ids() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, app] : index_) out.push_back(id);
  return out;
}

// `change` runs with mutex_ held, so it must not call back into the registry, which would
// deadlock.
bool Registry::update(const std::string& appID, const std::function<void(InstalledApp&)>& change) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(appID);
  if (it == index_.end()) return false;
  change(it->second);
  saveIndexLocked();
  return true;
}

void Registry::put(InstalledApp app) {
  std::lock_guard lock(mutex_);
  std::string id = app.ID;
  index_[id] = std::move(app);
  saveIndexLocked();
}

void Registry::remove(const std::string& appID) {
  std::lock_guard lock(mutex_);
  index_.erase(appID);
  saveIndexLocked();
}

int Registry::assignUID(const std::string& appID) {
  std::lock_guard lock(mutex_);
  if (const auto it = uidMap_.find(appID); it != uidMap_.end()) return it->second;
  // The busy check also runs under the lock, so it must not use this registry either.
  const int uid = nextFreeUID(uidMap_, uidBusy_);
  uidMap_[appID] = uid;
  saveUIDMapLocked();
  return uid;
}

void Registry::releaseUID(const std::string& appID) {
  std::lock_guard lock(mutex_);
  uidMap_.erase(appID);
  saveUIDMapLocked();
}

namespace {
// A map sorted by app id whose records keep their field order.
json::Ordered indexDocument(const Registry::Index& index) {
  json::Ordered out = json::Ordered::object();
  for (const auto& [id, app] : index) out[id] = toJson(app);
  return out;
}
}  // namespace

std::shared_ptr<const std::string> Registry::indexText() {
  std::lock_guard lock(mutex_);
  // Callers share the string. A later change only drops the registry's pointer, so text already
  // handed out stays valid and unchanged.
  if (!indexText_)
    indexText_ = std::make_shared<const std::string>(json::compact(indexDocument(index_)));
  return indexText_;
}

void Registry::saveIndex() {
  std::lock_guard lock(mutex_);
  saveIndexLocked();
}

void Registry::saveIndexLocked() {
  indexText_.reset();
  (void)fs::writeFileAtomic(appsDir_ + "/index.json", json::indented(indexDocument(index_)));
}

void Registry::saveUIDMapLocked() {
  json::Map map = json::Map::object();
  for (const auto& [id, uid] : uidMap_) map[id] = uid;
  (void)fs::writeFileAtomic(appsDir_ + "/uid-map.json", json::indented(map));
}

}  // namespace pb
