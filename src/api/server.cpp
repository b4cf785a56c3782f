#include "api/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <iostream>
#include <optional>
#include <thread>

#include "api/routes.h"
#include "network/p2p.h"
#include "platform/json/json.h"

namespace api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// Bytes read past a refused request before closing, so that the client's unread upload does
// not turn the close into a reset that destroys the answer.
constexpr size_t kLingerBytes = 4 * kBodyLimit;

// A body of an owned head and a borrowed tail, written as two buffers without joining them.
struct PiecesBody {
  struct value_type {
    std::string head;
    std::string_view tail;
  };
  static uint64_t size(const value_type& v) { return v.head.size() + v.tail.size(); }

  class writer {
   public:
    using const_buffers_type = std::array<asio::const_buffer, 2>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      return std::pair{const_buffers_type{asio::buffer(v_.head), asio::buffer(v_.tail)}, false};
    }

   private:
    const value_type& v_;
    bool done_ = false;
  };
};

struct Target {
  std::string_view path;
  std::string_view query;
};

// Origin form "/p?q", or absolute form "http://host/p?q" reduced to its path and query.
Target split_target(std::string_view target) {
  if (!target.starts_with('/')) {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return {target, {}};
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// What every connection of one server counts against: the open connections and the bytes of
// bodies being read or handled.
struct Shared {
  explicit Shared(const ServerLimits& l) : limits(l) {}
  const ServerLimits limits;
  std::atomic<size_t> open{0};
  std::atomic<size_t> body_bytes{0};
};

// A request's share of the body budget, given back when the request is over.
class BodyHold {
 public:
  explicit BodyHold(Shared& shared) : shared_(shared) {}
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { release(); }
  void release() {
    shared_.body_bytes.fetch_sub(std::exchange(held_, 0), std::memory_order_relaxed);
  }

  // Grows the hold to `total` bytes; false, holding as before, when the budget has no room.
  bool grow_to(size_t total) {
    if (total <= held_) return true;
    const size_t more = total - held_;
    size_t used = shared_.body_bytes.load(std::memory_order_relaxed);
    do {
      if (used + more > shared_.limits.body_bytes) return false;
    } while (
        !shared_.body_bytes.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
    held_ = total;
    return true;
  }

 private:
  Shared& shared_;
  size_t held_ = 0;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<const Router> router, tcp::socket socket, std::shared_ptr<Shared> shared)
      : router_(std::move(router)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        shared_(std::move(shared)),
        limits_(shared_->limits) {}
  ~Session() { shared_->open.fetch_sub(1, std::memory_order_relaxed); }

  asio::any_io_executor executor() { return socket_.get_executor(); }

  asio::awaitable<void> run() {
    error_code ignored;
    // Answers are small and whole: each goes out as soon as it is written.
    socket_.set_option(tcp::no_delay(true), ignored);
    // However the session ends, a throwing handler included, its timer lets it go at once.
    struct End {
      Session& s;
      ~End() {
        s.done_ = true;
        s.timer_.cancel();
      }
    } end{*this};
    for (;;) {
      const bool more = co_await serve_one();
      if (!more) break;
    }
  }

 private:
  using Clock = asio::steady_timer::clock_type;

  // The connection is closed when `deadline_` passes. The timer is moved only to an earlier
  // time; when it goes off before the deadline it waits again, so that the usual request,
  // whose deadlines only move later, costs no timer change at all.
  void expire_after(std::chrono::seconds wait) { expire_at(Clock::now() + wait); }
  void expire_never() { deadline_ = Clock::time_point::max(); }
  void expire_at(Clock::time_point t) {
    deadline_ = t;
    if (t >= armed_) return;
    armed_ = t;
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->on_timer(ec); });
  }
  void on_timer(error_code ec) {
    if (ec == asio::error::operation_aborted || done_) return;  // moved, or the session is over
    armed_ = Clock::time_point::max();
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) {
      expire_at(deadline_);
      return;
    }
    error_code ignored;
    socket_.close(ignored);  // the pending read or write ends with an error
  }

  // Reads more of the request into the buffer, waiting at most `wait` for it.
  asio::awaitable<error_code> read_more(std::chrono::seconds wait) {
    const size_t room = buffer_.capacity() - buffer_.size();
    const size_t want = std::clamp<size_t>(room, 512, 64 * 1024);
    expire_after(wait);
    const auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), tok);
    buffer_.commit(n);
    co_return ec;
  }

  // Feeds `parser` from the buffer and, when that runs out, from the socket, until `done`; each
  // wait for the socket lasts at most `wait`. `after` sees the parser after each piece and may
  // end the reading with an error of its own.
  template <class Parser, class Done, class After>
  asio::awaitable<error_code> parse(Parser& parser, Done done, std::chrono::seconds wait,
                                    After after) {
    if (done(parser)) co_return error_code{};
    for (;;) {
      if (buffer_.size() > 0) {
        error_code ec;
        const size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != http::error::need_more) co_return ec;
        if (error_code stop = after(parser)) co_return stop;
        if (done(parser)) co_return error_code{};
        if (!ec && used > 0 && buffer_.size() > 0) continue;
      }
      const error_code rec = co_await read_more(wait);
      if (rec == asio::error::eof) {
        if (!parser.got_some()) co_return http::error::end_of_stream;
        error_code ec;
        parser.put_eof(ec);
        if (!ec && done(parser)) co_return error_code{};
        co_return ec ? ec : http::error::partial_message;
      }
      if (rec) co_return rec;
    }
  }

  // Serves one request; false when the connection is to end.
  asio::awaitable<bool> serve_one() {
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<uint32_t>(limits_.header_bytes));
    head.body_limit(boost::none);  // each route sets its own once the path is known
    const error_code ec = co_await parse(
        head, [](const auto& p) { return p.is_header_done(); }, limits_.idle,
        [](const auto&) { return error_code{}; });
    if (ec) {
      std::optional<Response> r = header_failure(ec);
      if (r) co_await refuse(11, std::move(*r));
      co_return false;
    }
    const auto& header = head.get();
    const unsigned version = header.version();
    // A coding this server cannot undo would be read as a wrong body: only chunked is taken.
    if (header.count(http::field::transfer_encoding) > 0 &&
        (header.count(http::field::transfer_encoding) > 1 ||
         !beast::iequals(trim(header[http::field::transfer_encoding]), "chunked"))) {
      co_await refuse(version,
                      text_response(http::status::bad_request,
                                    "Unsupported transfer coding: only chunked is accepted"));
      co_return false;
    }
    const bool keep_alive = header.keep_alive();
    // An answer to HEAD never has a body, whoever made it.
    const bool head_only = header.method() == http::verb::head;
    const Target target = split_target(header.target());
    Router::Decision d = router_->route(header.method(), target.path);

    Request req;
    req.method = header.method();
    req.path = std::string(target.path);
    req.query = std::string(target.query);
    req.params = std::move(d.params);

    std::optional<Response> early = refusal(d);  // answers made before any handler runs
    BodyHold hold(*shared_);                     // the body's bytes, held until the answer is made
    if (!early && d.body == BodyUse::text) {
      const auto declared = head.content_length();
      if (declared && *declared > kBodyLimit) {
        co_await refuse(version, too_large());
        co_return false;
      }
      if (declared && !hold.grow_to(*declared)) {
        co_await refuse(version, busy());
        co_return false;
      }
      co_await continue_if_expected(head);
      http::request_parser<http::string_body> parser(std::move(head));
      parser.body_limit(kBodyLimit);
      parser.eager(true);
      // Each part of the body must come within the body limit of the one before, so a body
      // that stops arriving ends its connection; a chunked one is held as it grows.
      bool over_budget = false;
      const error_code rec = co_await parse(
          parser, [](const auto& p) { return p.is_done(); }, limits_.body,
          [&](const auto& p) {
            over_budget = !hold.grow_to(p.get().body().size());
            return over_budget ? asio::error::no_buffer_space : error_code{};
          });
      if (rec == http::error::body_limit) {
        co_await refuse(version, too_large());
        co_return false;
      }
      if (over_budget) {
        co_await refuse(version, busy());
        co_return false;
      }
      if (rec) co_return false;
      req.body = std::move(parser.get().body());
      early = utf8_refusal(req.body);
    } else {
      const bool skipped = co_await skip_body(head);
      if (!skipped) co_return false;
    }
    expire_never();

    Response res;
    if (early) {
      res = std::move(*early);
    } else {
      // A handler that throws ends this connection without an answer; the exception goes no
      // further than this task.
      res = co_await (*d.handler)(router_->state(), std::move(req));
    }
    hold.release();  // the body is gone; the answer is what remains
    const bool kept = co_await answer(version, keep_alive, head_only, std::move(res));
    co_return kept;
  }

  // What a header the parser refused gets; nothing when the client just went away.
  static std::optional<Response> header_failure(const error_code& ec) {
    if (ec == http::error::header_limit)
      return text_response(http::status::request_header_fields_too_large,
                           "Request header fields too large");
    const bool http_error =
        ec.category() == http::make_error_code(http::error::bad_target).category();
    if (http_error && ec != http::error::end_of_stream && ec != http::error::partial_message)
      return text_response(http::status::bad_request, "Malformed HTTP request: " + ec.message());
    return std::nullopt;
  }

  // The router's own answers: 405, a bad path parameter, no route at all.
  static std::optional<Response> refusal(const Router::Decision& d) {
    switch (d.kind) {
      case Router::Decision::Kind::not_allowed:
        return Response{http::status::method_not_allowed, {{"Allow", d.allow}}, {}};
      case Router::Decision::Kind::bad_param:
        return text_response(http::status::bad_request, d.error);
      case Router::Decision::Kind::not_found:
        return text_response(http::status::not_found, "Not Found");
      case Router::Decision::Kind::call:
        break;
    }
    return std::nullopt;
  }

  static std::optional<Response> utf8_refusal(std::string_view body) {
    if (json::is_valid_utf8(body)) return std::nullopt;
    return text_response(http::status::bad_request, "Request body didn't contain valid UTF-8");
  }

  static Response busy() {
    return text_response(http::status::service_unavailable,
                         "Too many request bodies in progress; try again");
  }

  static Response too_large() {
    return text_response(http::status::payload_too_large,
                         "Failed to buffer the request body: length limit exceeded");
  }

  asio::awaitable<void> continue_if_expected(const http::request_parser<http::empty_body>& head) {
    const auto& h = head.get();
    if (h.version() < 11 || !beast::iequals(h[http::field::expect], "100-continue")) co_return;
    if (head.is_done()) co_return;  // no body follows
    http::response<http::empty_body> cont{http::status::continue_, 11};
    expire_after(limits_.write);
    co_await http::async_write(socket_, cont, tok);
  }

  // Reads a body nobody will look at, without keeping it.
  asio::awaitable<bool> skip_body(http::request_parser<http::empty_body>& head) {
    if (head.is_done()) co_return true;
    co_await continue_if_expected(head);
    http::request_parser<http::buffer_body> parser(std::move(head));
    parser.body_limit(boost::none);
    while (!parser.is_done()) {
      expire_after(limits_.body);
      parser.get().body().data = scratch().data();
      parser.get().body().size = scratch().size();
      const error_code ec = std::get<0>(co_await http::async_read(socket_, buffer_, parser, tok));
      if (ec == http::error::need_buffer) continue;
      if (ec) co_return false;
    }
    co_return true;
  }

  // Writes the answer; true when the connection stays open for the next request.
  asio::awaitable<bool> answer(unsigned version, bool keep_alive, bool head_only, Response r) {
    error_code ec;
    if (!r.fixed_body.empty()) {
      http::response<http::span_body<const char>> res{r.status, version};
      for (auto& [name, value] : r.headers) res.set(name, value);
      res.body() = {r.fixed_body.data(), r.fixed_body.size()};
      error_code w = co_await write(std::move(res), keep_alive, head_only);
      ec = w;
    } else if (r.shared) {
      // `r` keeps the shared text alive until the write is over.
      http::response<PiecesBody> res{r.status, version};
      for (auto& [name, value] : r.headers) res.set(name, value);
      res.body().head = std::move(r.body);
      res.body().tail = r.shared_part;
      error_code w = co_await write(std::move(res), keep_alive, head_only);
      ec = w;
    } else {
      http::response<http::string_body> res{r.status, version};
      for (auto& [name, value] : r.headers) res.set(name, value);
      res.body() = std::move(r.body);
      error_code w = co_await write(std::move(res), keep_alive, head_only);
      ec = w;
    }
    if (ec) co_return false;
    if (!keep_alive) {
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      co_await drain();
      co_return false;
    }
    co_return true;
  }

  template <class Body>
  asio::awaitable<error_code> write(http::response<Body> res, bool keep_alive, bool head_only) {
    res.keep_alive(keep_alive);
    res.prepare_payload();
    expire_after(limits_.write);
    if (head_only) {
      http::response<http::empty_body> bare{std::move(res.base())};
      std::tuple<error_code, size_t> w = co_await http::async_write(socket_, bare, tok);
      co_return std::get<0>(w);
    }
    std::tuple<error_code, size_t> w = co_await http::async_write(socket_, res, tok);
    co_return std::get<0>(w);
  }

  // Answers a request whose rest cannot be read, then closes.
  asio::awaitable<void> refuse(unsigned version, Response r) {
    r.headers.emplace_back("Connection", "close");
    http::response<http::string_body> res{r.status, version};
    for (auto& [name, value] : r.headers) res.set(name, value);
    res.body() = std::move(r.body);
    res.prepare_payload();
    expire_after(limits_.write);
    error_code ec = std::get<0>(co_await http::async_write(socket_, res, tok));
    if (ec) co_return;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_await drain();
  }

  // Reads what the client still sends, bounded in bytes and time, until it closes.
  asio::awaitable<void> drain() {
    expire_after(limits_.linger);
    for (size_t total = 0; total < kLingerBytes;) {
      const auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch()), tok);
      if (ec) break;
      total += n;
    }
    error_code ignored;
    socket_.close(ignored);
  }

  // Made on first use, so that an idle connection does not hold it.
  std::array<char, 16 * 1024>& scratch() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
    return *scratch_;
  }

  std::shared_ptr<const Router> router_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();  // when the pending wait ends
  bool done_ = false;
  beast::flat_buffer buffer_;
  std::shared_ptr<Shared> shared_;
  const ServerLimits& limits_;
  // Bodies read past, and what comes after a refusal.
  std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
};

// Accept failures that pass once the process has file descriptors or memory again.
bool transient(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec.value() == ENFILE;
}

asio::awaitable<void> serve(std::shared_ptr<const Router> router, uint16_t port,
                            BoundCallback on_bound, ServerLimits limits,
                            std::vector<asio::any_io_executor> loops) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "failed to bind RPC port: " << ec.message() << std::endl;
    if (on_bound) on_bound(std::unexpected(ec.message()));
    co_return;
  }
  if (limits.connections == 0) limits.connections = connection_cap(raise_descriptor_limit());
  auto shared = std::make_shared<Shared>(limits);
  const uint16_t bound = acceptor.local_endpoint().port();
  // One whole line: the peer side prints from other threads at the same moment.
  network::print_line("[api] RPC listening on 0.0.0.0:" + std::to_string(bound));
  if (on_bound) on_bound(bound);

  // A connection of the shared runtime needs a strand; one of a loop of its own has its thread.
  size_t next = 0;
  auto place = [&]() -> asio::any_io_executor {
    if (loops.empty()) return asio::make_strand(ex);
    return loops[next++ % loops.size()];
  };
  asio::steady_timer pause(ex);
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(place(), tok);
    if (aec) {
      if (!transient(aec)) {
        std::cerr << "HTTP server failed: " << aec.message() << std::endl;
        co_return;
      }
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(tok);
      continue;
    }
    // Past the cap a connection is closed at once, so the open ones keep their descriptors.
    if (shared->open.load(std::memory_order_relaxed) >= limits.connections) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    shared->open.fetch_add(1, std::memory_order_relaxed);
    auto session = std::make_shared<Session>(router, std::move(socket), shared);
    asio::co_spawn(
        session->executor(), [session]() { return session->run(); }, asio::detached);
  }
}

}  // namespace

uint64_t raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(r.rlim_cur);
}

size_t connection_cap(uint64_t descriptor_limit) {
  // The data files, the peers' connections and the runtime's own descriptors: an eighth of
  // the limit, at least 64.
  const uint64_t reserve = std::max<uint64_t>(64, descriptor_limit / 8);
  const uint64_t left = descriptor_limit > reserve ? descriptor_limit - reserve : 0;
  return static_cast<size_t>(std::clamp<uint64_t>(left, 16, 16384));
}

size_t ConnectionLoops::default_count() {
  return std::max<size_t>(2, std::thread::hardware_concurrency() / 2);
}

void start_server(std::shared_ptr<const Router> router, uint16_t port,
                  const asio::any_io_executor& runtime, BoundCallback on_bound, ServerLimits limits,
                  std::vector<asio::any_io_executor> loops) {
  asio::co_spawn(runtime,
                 serve(std::move(router), port, std::move(on_bound), limits, std::move(loops)),
                 asio::detached);
}

void start_api(uint16_t rpc_port, std::shared_ptr<network::SharedState> state,
               const asio::any_io_executor& runtime, BoundCallback on_bound,
               std::vector<asio::any_io_executor> loops) {
  auto router = std::make_shared<const Router>(build_router(std::move(state)));
  start_server(std::move(router), rpc_port, runtime, std::move(on_bound), {}, std::move(loops));
}

}  // namespace api
