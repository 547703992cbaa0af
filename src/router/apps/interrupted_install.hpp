// SPDX-License-Identifier: Apache-2.0
#pragma once
// An install writes into the app directory before the app is registered. A
// marker in that directory says an install is under way: the install removes
// it when it ends, whichever way, and a start that still finds it knows a
// crash cut the install short and removes what it left.

#include <string>

#include "router/apps/app_layout.hpp"
#include "router/apps/registry.hpp"

namespace pb {

class InstallInProgress {
 public:
  // Marks the app directory (created if missing). `registered`: the app had
  // a record before this install, so only the new version may be undone.
  InstallInProgress(const AppLayout& layout, bool registered);
  // Without commit(), removes the app directory of an unregistered app, or
  // the new version directory of a registered one.
  ~InstallInProgress();
  InstallInProgress(const InstallInProgress&) = delete;
  InstallInProgress& operator=(const InstallInProgress&) = delete;

  // The version directory this install writes, when no installed version uses it.
  void newVersionDir(std::string dir) { newVersionDir_ = std::move(dir); }
  // The record is written: nothing is undone.
  void commit() { committed_ = true; }

 private:
  const AppLayout& layout_;
  bool registered_;
  bool committed_ = false;
  std::string newVersionDir_;
};

// At start, before any app runs: removes every marked app directory that has
// no record, and in a marked directory of a registered app every version
// directory that neither the record nor `current` names. A registered app's
// version in use is never removed.
void removeInterruptedInstalls(Registry& registry);

}  // namespace pb
