// SPDX-License-Identifier: Apache-2.0
#pragma once
// An upgraded connection (a WebSocket, say) once the upstream has switched
// protocols: bytes pumped both ways on the client connection's event loop
// until both directions have ended. Either side may stay silent as long as
// it likes (a terminal nobody types in); a side that takes no byte of what
// is sent to it for the write limit ends the tunnel, as does a failure.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "router/http/client_stream.hpp"

namespace pb::proxy {

// TOCLIENT goes to the client first (the switch's head and what the
// upstream sent after it), TOUPSTREAM to the upstream (what the client sent
// after its request). The client connection is given back when both ends
// are done, the upstream connection closed.
void startTunnel(std::unique_ptr<http::ClientStream> client, boost::asio::ip::tcp::socket upstream,
                 std::string toClient, std::string toUpstream,
                 std::chrono::milliseconds writeLimit);

}  // namespace pb::proxy
