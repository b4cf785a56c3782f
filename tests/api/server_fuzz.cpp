// Arbitrary bytes sent to a running server as one connection's whole input: the server answers
// or closes, and never crashes, whatever the bytes hold (pipelined requests, broken framing,
// chunked bodies, bodies that are not UTF-8).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "api/routes.h"
#include "api/server.h"

namespace {

namespace asio = boost::asio;

boost::asio::awaitable<api::Response> echo(api::Request req) {
  co_return api::json_response(req.body + std::string(req.param("a")));
}

uint16_t server_port() {
  static const uint16_t port = [] {
    // Never destroyed: its threads still run it when the process exits.
    static asio::io_context& io = *new asio::io_context;
    auto router = std::make_shared<api::Router>(api::build_router({}));
    router->post("/e", echo).get("/t/{a}", echo).post("/t/{a}", echo);
    std::promise<uint16_t> bound;
    api::ServerLimits limits;
    limits.header_bytes = 4096;
    limits.idle = limits.body = limits.write = limits.linger = std::chrono::seconds(5);
    api::start_server(
        router, 0, io.get_executor(), [&](auto p) { bound.set_value(p ? *p : 0); }, limits);
    for (int i = 0; i < 2; ++i) std::thread([] { io.run(); }).detach();
    const uint16_t p = bound.get_future().get();
    if (p == 0) std::abort();
    return p;
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = server_port();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // The fuzzer's own signals can interrupt a blocking connect: that is tried again, on a new
  // socket; a server that cannot be reached at all is a fault.
  do {
    socket = asio::ip::tcp::socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  } while (ec == asio::error::interrupted);
  if (ec) std::abort();
  asio::write(socket, asio::buffer(data, size), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);  // until the server closes
  if (!answer.empty() && !answer.starts_with("HTTP/1.")) std::abort();
  return 0;
}
