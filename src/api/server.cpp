#include "api/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <iostream>
#include <optional>
#include <thread>

#include "api/routes.h"
#include "platform/async/cores.h"
#include "platform/async/listener.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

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

// What a download holds of its file at a time, and the most one write of an answer sends.
constexpr uint64_t kFilePiece = 64 * 1024;

// A body of an owned head and borrowed pieces, written one piece after another without
// joining them.
struct PiecesBody {
  struct value_type {
    std::string head;
    std::vector<std::string_view> pieces;
  };
  static uint64_t size(const value_type& v) {
    uint64_t n = v.head.size();
    for (std::string_view p : v.pieces) n += p.size();
    return n;
  }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      // `next_` 0 is the head, then each piece.
      for (; next_ <= v_.pieces.size(); ++next_) {
        const std::string_view part = next_ == 0 ? std::string_view(v_.head) : v_.pieces[next_ - 1];
        if (part.empty()) continue;
        ++next_;
        return std::pair{asio::const_buffer(part.data(), part.size()), next_ <= v_.pieces.size()};
      }
      return boost::none;
    }

   private:
    const value_type& v_;
    size_t next_ = 0;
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

// What every connection of one server counts against: the open connections, each client
// address's share of them, and the bytes of bodies being read or handled.
struct Shared {
  Shared(const ServerLimits& l, std::shared_ptr<BodyBudget> b)
      : limits(l),
        client_connections(l.client_connections != 0
                               ? l.client_connections
                               : std::max(l.connections / 4, std::min<size_t>(l.connections, 64))),
        bodies(std::move(b)) {}
  const ServerLimits limits;
  const size_t client_connections;
  std::atomic<uint64_t> next_connection{1};
  const std::shared_ptr<BodyBudget> bodies;

  // Counts a connection of `client`; false, counting nothing, past the cap or its share.
  bool open_one(uint32_t client) {
    std::lock_guard lock(mutex);
    size_t& mine = open_by_client[client];
    if (open >= limits.connections || mine >= client_connections) {
      if (mine == 0) open_by_client.erase(client);
      return false;
    }
    ++open;
    ++mine;
    return true;
  }
  void close_one(uint32_t client) {
    std::lock_guard lock(mutex);
    --open;
    if (auto it = open_by_client.find(client); it != open_by_client.end() && --it->second == 0)
      open_by_client.erase(it);
  }

 private:
  std::mutex mutex;
  size_t open = 0;
  std::unordered_map<uint32_t, size_t> open_by_client;
};

// The client address a connection counts under: its IPv4 address, 0 for any other.
uint32_t client_of(const tcp::endpoint& remote) {
  return remote.address().is_v4() ? remote.address().to_v4().to_uint() : 0;
}

// A request's share of the body budget, given back when the request is over.
class BodyHold {
 public:
  BodyHold(BodyBudget& budget, uint32_t client) : budget_(budget), client_(client) {}
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { release(); }
  void release() { budget_.give_back(client_, std::exchange(held_, 0)); }

  // Grows the hold to `total` bytes; false, holding as before, when the budget has no room.
  bool grow_to(size_t total) {
    if (total <= held_) return true;
    if (!budget_.take(client_, total - held_)) return false;
    held_ = total;
    return true;
  }

 private:
  BodyBudget& budget_;
  const uint32_t client_;
  size_t held_ = 0;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A connection's socket and the one deadline that closes it: a pending read or write then ends
// with an error. The timer is moved only to an earlier time; when it goes off before the
// deadline it waits again, so that the usual request, whose deadlines only move later, costs no
// timer change at all. The timer's wait keeps the socket, not its owner, alive.
class DeadlineStream {
 public:
  using Clock = asio::steady_timer::clock_type;

  explicit DeadlineStream(tcp::socket socket) : s_(std::make_shared<State>(std::move(socket))) {}

  tcp::socket& socket() { return s_->socket; }

  void expires_after(Clock::duration wait) { expires_at(Clock::now() + wait); }
  void expires_at(Clock::time_point t) { arm(s_, t); }
  void expires_never() { s_->deadline = Clock::time_point::max(); }
  // No deadline closes the socket after this, and the pending wait ends at once.
  void stop() {
    s_->done = true;
    s_->timer.cancel();
  }

 private:
  struct State {
    explicit State(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();  // when the pending wait ends
    bool done = false;
  };

  static void arm(const std::shared_ptr<State>& s, Clock::time_point t) {
    s->deadline = t;
    if (t >= s->armed) return;
    s->armed = t;
    s->timer.expires_at(t);
    s->timer.async_wait([s](error_code ec) { on_timer(s, ec); });
  }
  static void on_timer(const std::shared_ptr<State>& s, error_code ec) {
    if (ec == asio::error::operation_aborted || s->done) return;  // moved, or stopped
    s->armed = Clock::time_point::max();
    if (s->deadline == Clock::time_point::max()) return;
    if (Clock::now() < s->deadline) {
      arm(s, s->deadline);
      return;
    }
    error_code ignored;
    s->socket.close(ignored);
  }

  std::shared_ptr<State> s_;
};

// The answer's status line and fields, in a response of `Body`.
template <class Body>
http::response<Body> response_of(const Response& r, unsigned version) {
  http::response<Body> res{r.status, version};
  for (const auto& [name, value] : r.headers) res.set(name, value);
  return res;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The connection is counted for `client` already.
  Session(std::shared_ptr<const Router> router, tcp::socket socket, std::shared_ptr<Shared> shared,
          uint32_t client)
      : router_(std::move(router)),
        stream_(std::move(socket)),
        socket_(stream_.socket()),
        shared_(std::move(shared)),
        limits_(shared_->limits),
        connection_(shared_->next_connection.fetch_add(1, std::memory_order_relaxed)),
        client_(client) {}
  ~Session() { shared_->close_one(client_); }

  asio::any_io_executor executor() { return socket_.get_executor(); }

  asio::awaitable<void> run() {
    error_code ignored;
    // Answers are small and whole: each goes out as soon as it is written.
    socket_.set_option(tcp::no_delay(true), ignored);
    // However the session ends, a throwing handler included, its deadline lets it go at once.
    struct End {
      DeadlineStream& stream;
      ~End() { stream.stop(); }
    } end{stream_};
    for (;;) {
      const bool more = co_await serve_one();
      if (!more) break;
    }
  }

 private:
  using Clock = DeadlineStream::Clock;

  // Reads more of the request into the buffer, closing the connection at `until`.
  asio::awaitable<error_code> read_more(Clock::time_point until) {
    const size_t room = buffer_.capacity() - buffer_.size();
    const size_t want = std::clamp<size_t>(room, 512, 64 * 1024);
    stream_.expires_at(until);
    const auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), tok);
    buffer_.commit(n);
    co_return ec;
  }

  // Feeds `parser` from the buffer and, when that runs out, from the socket, until `done`; each
  // wait for the socket ends at the time `until(parser)` gives. `after` sees the parser after
  // each piece and may end the reading with an error of its own.
  template <class Parser, class Done, class Until, class After>
  asio::awaitable<error_code> parse(Parser& parser, Done done, Until until, After after) {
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
      const error_code rec = co_await read_more(until(parser));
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

  // One request as the session has read it, up to its handler.
  struct Incoming {
    unsigned version = 11;
    bool keep_alive = false;
    bool head_only = false;  // an answer to HEAD never has a body, whoever made it
    Router::Decision decision;
    Request request;
    std::optional<Response> early;  // an answer made before any handler runs
  };

  // Serves one request; false when the connection is to end.
  asio::awaitable<bool> serve_one() {
    http::request_parser<http::empty_body> head;
    const bool have_head = co_await read_head(head);
    if (!have_head) co_return false;
    Incoming in = route(head.get());
    // The body's bytes, taken from the budget as they arrive and held until the answer is made:
    // a declared length reserves nothing, so a client that only promises bytes holds none.
    BodyHold hold(*shared_->bodies, client_);
    // Awaited values are named before use: GCC 12 mishandles co_await inside conditions.
    bool read = false;
    if (!in.early && in.decision.body == BodyUse::text) {
      read = co_await read_text_body(head, in, hold);
    } else {
      read = co_await skip_body(head);
    }
    if (!read) co_return false;
    stream_.expires_never();
    Response res;
    if (in.early) {
      res = std::move(*in.early);
    } else {
      res = co_await dispatch(in);
    }
    hold.release();  // the body is gone; the answer is what remains
    const bool kept = co_await answer(in.version, in.keep_alive, in.head_only, std::move(res));
    co_return kept;
  }

  // Reads the request line and fields; false, after refusing what deserves an answer, when the
  // connection is to end.
  asio::awaitable<bool> read_head(http::request_parser<http::empty_body>& head) {
    head.header_limit(static_cast<uint32_t>(limits_.header_bytes));
    head.body_limit(boost::none);  // each route sets its own once the path is known
    const error_code ec = co_await parse(
        head, [](const auto& p) { return p.is_header_done(); },
        [this](const auto&) { return Clock::now() + limits_.idle; },
        [](const auto&) { return error_code{}; });
    if (ec) {
      std::optional<Response> r = header_failure(ec);
      if (r) co_await refuse(11, std::move(*r));
      co_return false;
    }
    const auto& header = head.get();
    // A coding this server cannot undo would be read as a wrong body: only chunked is taken.
    if (header.count(http::field::transfer_encoding) > 0 &&
        (header.count(http::field::transfer_encoding) > 1 ||
         !beast::iequals(trim(header[http::field::transfer_encoding]), "chunked"))) {
      co_await refuse(header.version(),
                      text_response(http::status::bad_request,
                                    "Unsupported transfer coding: only chunked is accepted"));
      co_return false;
    }
    co_return true;
  }

  // The router's decision for a header, and the request its handler would get.
  Incoming route(const http::request<http::empty_body>& header) const {
    Incoming in;
    in.version = header.version();
    in.keep_alive = header.keep_alive();
    in.head_only = header.method() == http::verb::head;
    const Target target = split_target(header.target());
    in.decision = router_->route(header.method(), target.path);
    in.request.method = header.method();
    in.request.path = std::string(target.path);
    in.request.query = std::string(target.query);
    in.request.params = std::move(in.decision.params);
    in.early = refusal(in.decision);
    return in;
  }

  // Reads a body the handler reads as text, within the size limit, the body budget and the
  // body's deadlines; false, after refusing what deserves an answer, when the connection is to
  // end. A body that is not UTF-8 gets its answer in `in.early`.
  asio::awaitable<bool> read_text_body(http::request_parser<http::empty_body>& head, Incoming& in,
                                       BodyHold& hold) {
    const auto declared = head.content_length();
    if (declared && *declared > kBodyLimit) {
      co_await refuse(in.version, too_large());
      co_return false;
    }
    co_await continue_if_expected(head);
    http::request_parser<http::string_body> parser(std::move(head));
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    bool over_budget = false;
    const error_code rec = co_await parse(
        parser, [](const auto& p) { return p.is_done(); },
        [this, start = Clock::now()](const auto& p) {
          return body_deadline(start, p.get().body().size());
        },
        [&](const auto& p) {
          over_budget = !hold.grow_to(p.get().body().size());
          return over_budget ? asio::error::no_buffer_space : error_code{};
        });
    if (rec == http::error::body_limit) {
      co_await refuse(in.version, too_large());
      co_return false;
    }
    if (over_budget) {
      co_await refuse(in.version, busy());
      co_return false;
    }
    if (rec) co_return false;
    in.request.body = std::move(parser.get().body());
    in.early = utf8_refusal(in.request.body);
    co_return true;
  }

  // Runs the handler the router chose, watching the connection for the client's close when the
  // route asks for it. A handler that throws ends this connection without an answer; the
  // exception goes no further than this task.
  asio::awaitable<Response> dispatch(Incoming& in) {
    in.request.connection = connection_;
    in.request.client = client_;
    if (in.decision.watch == ClientGone::watched) in.request.client_gone = watch_for_close();
    // Over whichever way the handler ends: the watch holds the session alive.
    struct Unwatch {
      Session& s;
      ~Unwatch() { s.stop_watching(); }
    } unwatch{*this};
    Response res = co_await (*in.decision.handler)(std::move(in.request));
    co_return res;
  }

  // When a body that began at `start` and holds `received` bytes is cut off: a piece must come
  // within the stall limit of the one before, the whole within the overall limit, and after
  // the grace time the bytes must keep up the minimum rate.
  Clock::time_point body_deadline(Clock::time_point start, size_t received) const {
    const auto rate_allows = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(received) /
                                      static_cast<double>(std::max<size_t>(limits_.body_rate, 1))));
    return std::min({Clock::now() + limits_.body, start + limits_.body_total,
                     start + limits_.body_grace + rate_allows});
  }

  // While a handler runs nobody reads the connection; this watches it for the client's close,
  // so that work done for a client that has gone can stop. Bytes of a next request end the
  // watch without being read.
  std::shared_ptr<const std::atomic<bool>> watch_for_close() {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gone](error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // stopped; a newer watch may be on
      self->watching_ = false;
      char byte;
      const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        gone->store(true, std::memory_order_relaxed);
    });
    return gone;
  }
  void stop_watching() {
    if (!watching_) return;
    watching_ = false;
    error_code ignored;
    socket_.cancel(ignored);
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
    stream_.expires_after(limits_.write);
    co_await http::async_write(socket_, cont, tok);
  }

  // Reads a body nobody will look at, without keeping it.
  asio::awaitable<bool> skip_body(http::request_parser<http::empty_body>& head) {
    if (head.is_done()) co_return true;
    co_await continue_if_expected(head);
    http::request_parser<http::buffer_body> parser(std::move(head));
    parser.body_limit(boost::none);
    const Clock::time_point start = Clock::now();
    size_t seen = 0;
    while (!parser.is_done()) {
      stream_.expires_at(body_deadline(start, seen));
      parser.get().body().data = scratch().data();
      parser.get().body().size = scratch().size();
      const error_code ec = std::get<0>(co_await http::async_read(socket_, buffer_, parser, tok));
      seen += scratch().size() - parser.get().body().size;
      if (ec == http::error::need_buffer) continue;
      if (ec) co_return false;
    }
    co_return true;
  }

  // Writes the answer; true when the connection stays open for the next request.
  asio::awaitable<bool> answer(unsigned version, bool keep_alive, bool head_only, Response r) {
    error_code ec;
    if (r.file) {
      ec = co_await write_file(std::move(r), version, keep_alive, head_only);
    } else if (r.made) {
      ec = co_await write_made(std::move(r), version, keep_alive, head_only);
    } else if (!r.fixed_body.empty()) {
      auto res = response_of<http::span_body<const char>>(r, version);
      res.body() = {r.fixed_body.data(), r.fixed_body.size()};
      error_code w = co_await write(std::move(res), keep_alive, head_only);
      ec = w;
    } else if (r.shared) {
      // `r` keeps the shared text alive until the write is over.
      auto res = response_of<PiecesBody>(r, version);
      res.body().head = std::move(r.body);
      res.body().pieces.reserve(r.shared_parts.size() + 1);
      res.body().pieces.push_back(r.shared_part);
      res.body().pieces.insert(res.body().pieces.end(), r.shared_parts.begin(),
                               r.shared_parts.end());
      error_code w = co_await write(std::move(res), keep_alive, head_only);
      ec = w;
    } else {
      auto res = response_of<http::string_body>(r, version);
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
    if (head_only) {
      http::response<http::empty_body> bare{std::move(res.base())};
      http::serializer<false, http::empty_body> sr(bare);
      co_return co_await write_all(sr);
    }
    http::serializer<false, Body> sr(res);
    co_return co_await write_all(sr);
  }

  // Writes what `sr` serializes, as fast as the client takes it: each write must get some of
  // it out within the write limit, so a client that stops reading is let go then, whatever is
  // left of its answer.
  template <class Serializer>
  asio::awaitable<error_code> write_all(Serializer& sr) {
    sr.limit(kFilePiece);
    while (!sr.is_done()) {
      stream_.expires_after(limits_.write);
      const auto [ec, n] = co_await http::async_write_some(socket_, sr, tok);
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // The header of an answer whose `length` bytes of body are written after it, apart.
  asio::awaitable<error_code> write_head(Response r, unsigned version, bool keep_alive,
                                         uint64_t length) {
    auto res = response_of<http::empty_body>(r, version);
    res.keep_alive(keep_alive);
    res.content_length(length);
    stream_.expires_after(limits_.write);
    http::serializer<false, http::empty_body> header(res);
    co_return std::get<0>(co_await http::async_write_header(socket_, header, tok));
  }

  // The header, then the file in pieces of kFilePiece bytes, each read from its descriptor
  // when the one before has gone out: an answer holds one piece of the file, never the whole.
  asio::awaitable<error_code> write_file(Response r, unsigned version, bool keep_alive,
                                         bool head_only) {
    const FileSource file = std::move(*r.file);
    const error_code ec = co_await write_head(std::move(r), version, keep_alive, file.size);
    if (ec || head_only) co_return ec;
    std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(kFilePiece, file.size)));
    for (uint64_t at = 0; at < file.size;) {
      stream_.expires_after(limits_.write);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), file.size - at));
      const ssize_t got = ::pread(file.fd, piece.data(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      // A file cut short under us cannot be told now that the length is sent: close.
      if (got <= 0) co_return asio::error::make_error_code(asio::error::misc_errors::eof);
      auto [wec, w] =
          co_await asio::async_write(socket_, asio::buffer(piece.data(), size_t(got)), tok);
      if (wec) co_return wec;
      at += static_cast<uint64_t>(got);
    }
    co_return error_code{};
  }

  // The header, then each piece as it is made: the making of one waits until the one before
  // has gone out, so the answer holds one piece, never the whole body.
  asio::awaitable<error_code> write_made(Response r, unsigned version, bool keep_alive,
                                         bool head_only) {
    const MadeBody made = std::move(*r.made);
    const error_code ec = co_await write_head(std::move(r), version, keep_alive, made.size);
    if (ec || head_only) co_return ec;
    uint64_t left = made.size;
    for (size_t i = 0; i < made.count; ++i) {
      // Making a piece is the handler's time, not the client's.
      stream_.expires_never();
      Piece piece = co_await made.make(i);
      // Bytes past the told length, or short of it, cannot be told now that it is sent: close.
      if (piece.bytes.size() > left)
        co_return asio::error::make_error_code(asio::error::misc_errors::eof);
      left -= piece.bytes.size();
      error_code w = co_await write_bytes(piece.bytes);
      if (w) co_return w;
    }
    if (left != 0) co_return asio::error::make_error_code(asio::error::misc_errors::eof);
    co_return error_code{};
  }

  // Writes `bytes` kFilePiece at a time, each within the write limit, as write_all does.
  asio::awaitable<error_code> write_bytes(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min<size_t>(bytes.size(), kFilePiece);
      stream_.expires_after(limits_.write);
      auto [ec, w] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), n), tok);
      if (ec) co_return ec;
      bytes.remove_prefix(n);
    }
    co_return error_code{};
  }

  // Answers a request whose rest cannot be read, then closes.
  asio::awaitable<void> refuse(unsigned version, Response r) {
    r.headers.emplace_back("Connection", "close");
    auto res = response_of<http::string_body>(r, version);
    res.body() = std::move(r.body);
    res.prepare_payload();
    stream_.expires_after(limits_.write);
    error_code ec = std::get<0>(co_await http::async_write(socket_, res, tok));
    if (ec) co_return;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_await drain();
  }

  // Reads what the client still sends, bounded in bytes and time, until it closes.
  asio::awaitable<void> drain() {
    stream_.expires_after(limits_.linger);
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
  DeadlineStream stream_;
  tcp::socket& socket_;  // the stream's
  bool watching_ = false;
  beast::flat_buffer buffer_;
  std::shared_ptr<Shared> shared_;
  const ServerLimits& limits_;
  const uint64_t connection_;
  const uint32_t client_;  // the remote IPv4 address
  // Bodies read past, and what comes after a refusal.
  std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
};

asio::awaitable<void> serve(std::shared_ptr<const Router> router, tcp::acceptor acceptor,
                            BoundCallback on_bound, ServerLimits limits,
                            std::vector<asio::any_io_executor> loops,
                            std::shared_ptr<BodyBudget> bodies) {
  auto ex = co_await asio::this_coro::executor;
  if (limits.connections == 0) limits.connections = connection_cap(raise_descriptor_limit());
  if (!bodies) bodies = std::make_shared<BodyBudget>(limits.body_bytes, limits.client_body_bytes);
  auto shared = std::make_shared<Shared>(limits, std::move(bodies));
  const uint16_t bound = acceptor.local_endpoint().port();
  // One whole line: the peer side prints from other threads at the same moment.
  logging::line("[api] RPC listening on 0.0.0.0:" + std::to_string(bound));
  if (on_bound) on_bound(bound);

  // A connection of the shared runtime needs a strand; one of a loop of its own has its thread.
  size_t next = 0;
  auto place = [&]() -> asio::any_io_executor {
    if (loops.empty()) return asio::make_strand(ex);
    return loops[next++ % loops.size()];
  };
  const error_code ended = co_await async::accept_loop(
      acceptor, place, [&shared, &router](tcp::socket socket, const tcp::endpoint& remote) {
        // Past the cap, or past its address's share of it, a connection is closed at once, so
        // the open ones keep their descriptors and one address cannot take them all.
        const uint32_t client = client_of(remote);
        if (!shared->open_one(client)) {
          error_code ignored;
          socket.close(ignored);
          return;
        }
        auto session = std::make_shared<Session>(router, std::move(socket), shared, client);
        // The session's coroutine is made and first run on its own executor, not here: its
        // frames then come from the cache of the thread that runs it.
        asio::post(session->executor(), [session] {
          asio::co_spawn(
              session->executor(), [session]() { return session->run(); }, asio::detached);
        });
      });
  logging::error("HTTP server failed: " + ended.message());
}

asio::awaitable<void> bind_then_serve(std::shared_ptr<const Router> router, uint16_t port,
                                      BoundCallback on_bound, ServerLimits limits,
                                      std::vector<asio::any_io_executor> loops,
                                      std::shared_ptr<BodyBudget> bodies) {
  auto listening = async::listen_on(co_await asio::this_coro::executor, port);
  if (!listening) {
    logging::error("failed to bind RPC port: " + listening.error());
    if (on_bound) on_bound(std::unexpected(listening.error()));
    co_return;
  }
  co_await serve(std::move(router), std::move(*listening), std::move(on_bound), limits,
                 std::move(loops), std::move(bodies));
}

}  // namespace

bool BodyBudget::take(uint32_t client, size_t more) {
  std::lock_guard lock(mutex_);
  size_t& mine = by_client_[client];
  if (held_ + more > total_ || mine + more > per_client_) {
    if (mine == 0) by_client_.erase(client);
    return false;
  }
  held_ += more;
  mine += more;
  return true;
}

void BodyBudget::give_back(uint32_t client, size_t less) {
  if (less == 0) return;
  std::lock_guard lock(mutex_);
  held_ -= less;
  auto it = by_client_.find(client);
  if (it != by_client_.end() && (it->second -= less) == 0) by_client_.erase(it);
}

size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

size_t BodyBudget::held_by(uint32_t client) const {
  std::lock_guard lock(mutex_);
  auto it = by_client_.find(client);
  return it == by_client_.end() ? 0 : it->second;
}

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

size_t ConnectionLoops::default_count() { return async::half_the_cores(); }

void start_server(std::shared_ptr<const Router> router, uint16_t port,
                  const asio::any_io_executor& runtime, BoundCallback on_bound, ServerLimits limits,
                  std::vector<asio::any_io_executor> loops, std::shared_ptr<BodyBudget> bodies) {
  asio::co_spawn(runtime,
                 bind_then_serve(std::move(router), port, std::move(on_bound), limits,
                                 std::move(loops), std::move(bodies)),
                 asio::detached);
}

void start_api(tcp::acceptor listening, const Parts& parts, const asio::any_io_executor& runtime,
               BoundCallback on_bound, std::vector<asio::any_io_executor> loops) {
  auto router = std::make_shared<const Router>(build_router(parts));
  asio::co_spawn(runtime,
                 serve(std::move(router), std::move(listening), std::move(on_bound), {},
                       std::move(loops), nullptr),
                 asio::detached);
}

void start_api(uint16_t rpc_port, const Parts& parts, const asio::any_io_executor& runtime,
               BoundCallback on_bound, std::vector<asio::any_io_executor> loops) {
  auto router = std::make_shared<const Router>(build_router(parts));
  start_server(std::move(router), rpc_port, runtime, std::move(on_bound), {}, std::move(loops));
}

}  // namespace api
