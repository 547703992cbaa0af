#include "router/http/memory_return.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace pb::http {

namespace {

constexpr std::chrono::seconds kLookEvery{2};

void lookAgain(boost::asio::steady_timer& timer) {
  timer.expires_after(kLookEvery);
  timer.async_wait([&timer](const boost::system::error_code& ec) {
    if (ec) return;
    if (::mallinfo2().fordblks >= kKeepFreeBytes) ::malloc_trim(0);
    lookAgain(timer);
  });
}

}  // namespace

void returnFreeMemoryFrom(boost::asio::io_context& loop) {
  // Never destroyed, like the loops it runs on.
  auto* timer = new boost::asio::steady_timer(loop);
  lookAgain(*timer);
}

}  // namespace pb::http
