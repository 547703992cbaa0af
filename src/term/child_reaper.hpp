// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reaps every child on the event loop and tells the owner of a terminal's
// command how it ended. pb-term is made a subreaper, so processes orphaned
// by a terminal's command end up here and are reaped too, not left as
// zombies.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <map>

namespace pb::term {

class ChildReaper {
 public:
  using OnExit = std::function<void(int waitStatus)>;

  explicit ChildReaper(boost::asio::io_context& ioc);

  // Registered right after the fork, before the loop can see the child end.
  void watch(pid_t pid, OnExit onExit);
  size_t watched() const { return watched_.size(); }
  // Called whenever the last watched child has ended.
  void onIdle(std::function<void()> callback) { onIdle_ = std::move(callback); }

 private:
  void wait();
  void reap();

  boost::asio::signal_set signals_;
  std::map<pid_t, OnExit> watched_;
  std::function<void()> onIdle_;
};

}  // namespace pb::term
