// SPDX-License-Identifier: Apache-2.0
#include "cli/terminal_script.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace pb::cli {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// The shell echoes what is typed; the marker is printed only when it runs,
// as its arithmetic is expanded then.
constexpr const char* kMarkerCommand = "echo pb-review-script-$((6*7))-done";
// Must equal what kMarkerCommand prints once the shell has worked out 6*7; change both together.
constexpr const char* kMarker = "pb-review-script-42-done";
constexpr const char* kOutput = "0";  // the terminal protocol's output and input type

// encoded_size gives the room to reserve, and encode returns the length actually written, to which
// the string is then cut.
std::string basicToken(const Connection& c) {
  const std::string plain = c.user + ":" + c.password;
  std::string encoded(beast::detail::base64::encoded_size(plain.size()), '\0');
  encoded.resize(beast::detail::base64::encode(encoded.data(), plain.data(), plain.size()));
  return "Basic " + encoded;
}

}  // namespace

Result<TerminalRun> runTerminalScript(const Connection& connection, int port,
                                      const std::string& path,
                                      const std::vector<std::string>& lines,
                                      std::chrono::steady_clock::time_point deadline) {
  // Declared outside the try block so that the transcript gathered so far survives an exception.
  TerminalRun run;
  try {
    boost::asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    auto& stream = beast::get_lowest_layer(ws);
    stream.expires_at(deadline);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(port)));
    // Has to be set before the handshake, since it adds the credentials and the subprotocol to
    // that very request.
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      request.set(beast::http::field::authorization, basicToken(connection));
      request.set(beast::http::field::sec_websocket_protocol, "tty");
    }));
    // The path must end in a slash: "/ttyd/app/" becomes "/ttyd/app/ws".
    ws.handshake(fmt::format("127.0.0.1:{}", port), path + "ws");
    ws.binary(true);
    // The opening message carries the terminal's size and, unlike the input that follows, no type
    // character in front.
    ws.write(boost::asio::buffer(
        nlohmann::json{{"AuthToken", ""}, {"columns", 120}, {"rows", 40}}.dump()));
    std::string script;
    // Each newline acts as the Enter key. The marker command goes last, so its output shows that
    // the shell has got past the lines before it.
    for (const auto& line : lines) script += line + "\n";
    script += std::string(kMarkerCommand) + "\n";
    ws.write(boost::asio::buffer(kOutput + script));
    // The whole transcript is searched, not just the latest message, because the marker may arrive
    // split over two of them.
    while (run.transcript.find(kMarker) == std::string::npos) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      const std::string message = beast::buffers_to_string(buffer.data());
      // The first character is the message's type: output is kept without it, other types are
      // dropped.
      if (message.starts_with(kOutput)) run.transcript += message.substr(1);
    }
    run.completed = true;
    beast::error_code ignored;
    stream.expires_after(std::chrono::seconds(2));
    // Errors on closing are ignored, as the script has already completed by now.
    ws.close(websocket::close_code::normal, ignored);
  } catch (const std::exception& e) {
    // The deadline ends an unfinished script like any other failure; what
    // it showed until then is kept.
    if (run.transcript.empty()) return fail(std::string("debug terminal: ") + e.what());
  }
  // After an exception with some output, this returns the partial transcript with completed still
  // false.
  return run;
}

}  // namespace pb::cli
