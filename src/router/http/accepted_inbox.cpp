// SPDX-License-Identifier: Apache-2.0
#include "router/http/accepted_inbox.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "common/log.hpp"

namespace pb::http {

namespace {
// Sockets an inbox keeps room for; the room a longer queue took is given back.
constexpr size_t kKeptRoom = 256;
}  // namespace

void* AcceptedInbox::WakeRoom::do_allocate(size_t bytes, size_t alignment) {
  if (bytes <= sizeof room_ && alignment <= alignof(std::max_align_t) && !taken_.exchange(true)) {
    return room_;
  }
  // Only should the library's wake-up outgrow the room.
  return std::pmr::new_delete_resource()->allocate(bytes, alignment);
}

void AcceptedInbox::WakeRoom::do_deallocate(void* block, size_t bytes, size_t alignment) {
  if (block == room_) {
    taken_ = false;
  } else {
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
}

void AcceptedInbox::put(std::shared_ptr<Server::Impl> server, Socket socket) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    wake = waiting_.empty();
    waiting_.push_back({std::move(server), std::move(socket)});
  }
  if (!wake) return;
  boost::asio::post(loop_,
                    boost::asio::bind_allocator(std::pmr::polymorphic_allocator<>(&wakeRoom_),
                                                [this] { admitWaiting(); }));
}

void AcceptedInbox::admitWaiting() {
  {
    std::lock_guard lock(mutex_);
    taking_.swap(waiting_);
  }
  for (auto& one : taking_) {
    try {
      admit_(one.server, std::move(one.socket));
    } catch (const std::exception& e) {
      // A connection that cannot be made costs itself, not those behind it.
      PB_LOG("http: admitting a connection: {}", e.what());
    }
  }
  if (taking_.capacity() > kKeptRoom) {
    taking_ = std::vector<Waiting>();
  } else {
    taking_.clear();
  }
}

}  // namespace pb::http
