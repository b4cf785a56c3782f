// A small HTTP/1.1 client over loopback for the server tests: every wait has a generous
// deadline, so a server that never answers fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace api_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

inline constexpr std::chrono::seconds kDeadline{60};

struct Reply {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  bool keep_alive = true;
};

class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }

  // Sends one request and reads its answer; nullopt when the server closed instead.
  std::optional<Reply> send(http::request<http::string_body> req) {
    if (!req.chunked()) req.prepare_payload();
    error_code ec;
    wait([&](auto done) { http::async_write(socket_, req, done); }, ec);
    if (ec) return std::nullopt;
    return read(req.method() == http::verb::head);
  }

  std::optional<Reply> read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    error_code ec;
    wait([&](auto done) { http::async_read(socket_, buffer_, parser, done); }, ec);
    if (ec) return std::nullopt;
    auto& res = parser.get();
    return Reply{res.result_int(), res.base(), std::move(res.body()), res.keep_alive()};
  }

  // Raw bytes, for requests the Beast writer would not make.
  void write_raw(std::string_view bytes) {
    error_code ec;
    wait([&](auto done) { asio::async_write(socket_, asio::buffer(bytes), done); }, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // Reads exactly `n` raw bytes (no HTTP parsing).
  std::string read_raw(size_t n) {
    std::string out(n, '\0');
    error_code ec;
    wait([&](auto done) { asio::async_read(socket_, asio::buffer(out), done); }, ec);
    if (ec) return {};
    return out;
  }

  // Whether the server ends the connection (end of stream or reset) before the deadline,
  // with nothing more to read.
  bool closed_by_server() {
    if (buffer_.size() != 0) return false;
    char byte;
    error_code ec;
    size_t got = 0;
    wait(
        [&](auto done) {
          socket_.async_read_some(asio::buffer(&byte, 1), [&, done](error_code e, size_t n) {
            got = n;
            done(e, n);
          });
        },
        ec);
    return got == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

 private:
  template <class Start>
  void wait(Start start, error_code& ec) {
    bool finished = false;
    ec = asio::error::timed_out;
    start([&](error_code e, size_t) {
      ec = e;
      finished = true;
    });
    io_.restart();
    io_.run_for(kDeadline);
    if (!finished) {
      ADD_FAILURE() << "no progress before the deadline";
      socket_.close();
      io_.restart();
      io_.run();
      ec = asio::error::timed_out;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
};

inline http::request<http::string_body> request(http::verb method, std::string target,
                                                std::string body = {}) {
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = std::move(body);
  return req;
}

}  // namespace api_test
