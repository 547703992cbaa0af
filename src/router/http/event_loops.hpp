#pragma once
// The threads that wait on sockets for every server of the process: one
// event loop per core, each run by a single thread, so what a connection does
// on its loop never races with itself. Short requests are answered right on
// these threads; anything that may block is handed to the worker pool.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace pb::http {

class EventLoops {
 public:
  // The loops every server shares, started on first use; they run until the
  // process ends.
  static EventLoops& shared();

  // The loop for a new connection or listener, taken in turn.
  boost::asio::io_context& next();
  size_t size() const { return loops_.size(); }
  // True on the thread of one of the loops (where nothing may block).
  static bool onLoopThread();

 private:
  explicit EventLoops(size_t count);

  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> turn_{0};
};

// The cores this process may run on (at least one).
size_t usableCores();

}  // namespace pb::http
