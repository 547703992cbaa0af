// SPDX-License-Identifier: Apache-2.0
#pragma once
// How a socket accepted on the listeners' loop reaches the loop that serves
// it. The accepting thread's heap keeps for good the networking library's
// record of every socket it opened (reused for the next one), packed
// together; a block made there for each socket and freed on another thread
// would leave a hole between two records, and the holes of a load keep its
// pages resident long after it. So handing a socket over allocates nothing
// there: the socket waits in its loop's inbox, whose room is kept, and the
// loop is woken only when its inbox was empty, by a wake-up that lives in
// room of the inbox's own.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <vector>

#include "router/http/server.hpp"

namespace pb::http {

class AcceptedInbox {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Admit = void (*)(const std::shared_ptr<Server::Impl>& server, Socket socket);

  // ADMIT takes every socket put in, on LOOP, in the order they came.
  AcceptedInbox(boost::asio::io_context& loop, Admit admit) : loop_(loop), admit_(admit) {}
  AcceptedInbox(const AcceptedInbox&) = delete;
  AcceptedInbox& operator=(const AcceptedInbox&) = delete;

  boost::asio::io_context& loop() const { return loop_; }
  // Any thread: SOCKET, opened on the loop, for SERVER.
  void put(std::shared_ptr<Server::Impl> server, Socket socket);

 private:
  // Room for the one wake-up that can be on its way at a time: the next is
  // posted only after the loop emptied the inbox, which it does once the
  // library has let go of the wake-up's room.
  class WakeRoom final : public std::pmr::memory_resource {
    void* do_allocate(size_t bytes, size_t alignment) override;
    void do_deallocate(void* block, size_t bytes, size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
      return &other == this;
    }
    alignas(std::max_align_t) std::byte room_[128];
    std::atomic<bool> taken_{false};
  };

  struct Waiting {
    std::shared_ptr<Server::Impl> server;
    Socket socket;
  };

  // Loop: admits all that waits.
  void admitWaiting();

  boost::asio::io_context& loop_;
  const Admit admit_;
  WakeRoom wakeRoom_;
  std::mutex mutex_;
  std::vector<Waiting> waiting_;  // guarded by mutex_
  std::vector<Waiting> taking_;   // the loop's, between two turns kept empty
};

}  // namespace pb::http
