// The route table of the HTTP side: path patterns with one handler per method, and the
// fallback for every path outside the table. Built once when the server starts, then only read.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

namespace http = boost::beast::http;

// What a handler is given of its request.
struct Request {
  http::verb method = http::verb::get;
  std::string path;   // as sent, not decoded
  std::string query;  // the text after '?', not decoded; empty without one
  std::vector<std::pair<std::string, std::string>> params;  // percent-decoded, valid UTF-8
  std::string body;         // valid UTF-8 for routes that read it as text, else empty
  uint64_t connection = 0;  // the connection's number, unique within the server
  uint32_t client = 0;      // the client's IPv4 address, as a number
  // Set once the client has closed the connection while the handler runs; present only for
  // routes that watch for it, behind a server.
  std::shared_ptr<const std::atomic<bool>> client_gone;

  // The path parameter `{name}` of the route; empty when the route has none of that name.
  std::string_view param(std::string_view name) const;
};

// An open regular file sent as a body in pieces read from its descriptor, so that an answer
// never holds the file whole, and HEAD reads none of it. `keep` holds the descriptor open until
// the answer is written.
struct FileSource {
  int fd = -1;
  uint64_t size = 0;
  std::shared_ptr<const void> keep;
};

// A piece of a made body: `bytes`, kept alive by `keep` until they have gone out.
struct Piece {
  std::string_view bytes;
  std::shared_ptr<const void> keep;
};

// A body made while it is written: `count` pieces of `size` bytes in all, so that the length is
// told before any piece is made. `make(i)` is awaited only when piece i-1 has gone out, so an
// answer holds one piece at a time, and HEAD makes none; a making that takes long belongs on a
// pool of its own, not on the connection's thread. Pieces that do not add up to `size` close
// the connection.
struct MadeBody {
  uint64_t size = 0;
  size_t count = 0;
  std::function<boost::asio::awaitable<Piece>(size_t)> make;
};

// A complete answer. The server adds Content-Length and, when the client asked for it, keeps
// the connection open; it adds no other header.
struct Response {
  Response() = default;
  Response(http::status s, std::vector<std::pair<std::string, std::string>> h, std::string b = {})
      : status(s), headers(std::move(h)), body(std::move(b)) {}

  http::status status = http::status::ok;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes that outlive every request (carried files): sent in place of `body`, never copied.
  std::string_view fixed_body;
  // Bytes of a text shared by many answers, sent after `body` and kept alive by `shared`
  // until written, never copied.
  std::string_view shared_part;
  // Further pieces of shared texts, sent after `shared_part` in order, kept alive by `shared`.
  std::vector<std::string_view> shared_parts;
  std::shared_ptr<const void> shared;
  // Sent in place of `body` when set.
  std::optional<FileSource> file;
  // Sent in place of `body` when set.
  std::optional<MadeBody> made;
};

Response json_response(std::string body);
// A JSON answer whose body is `head` followed by `part`, a piece of the shared text `keep`.
Response shared_json_response(std::shared_ptr<const void> keep, std::string_view part,
                              std::string head = {});
// A JSON answer whose body is `head` followed by `parts`, pieces of texts that `keep` holds.
Response pieces_json_response(std::shared_ptr<const void> keep, std::vector<std::string_view> parts,
                              std::string head = {});
Response text_response(http::status status, std::string body);

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// A handler of the part it uses: `fn(part, request)`, with `part` given once, when the table is
// built.
template <class Part, class Fn>
Handler with(Part part, Fn fn) {
  return [part = std::move(part), fn](Request request) { return fn(part, std::move(request)); };
}

// Whether the server reads the request body for a handler (checked: size limit and UTF-8) or
// reads past it unseen.
enum class BodyUse { ignored, text };

// Whether the server watches the connection for the client's close while the handler runs
// (`Request::client_gone`); only handlers that can stop early for it pay for the watch.
enum class ClientGone { unseen, watched };

// The most a body read as text may hold; one byte more is refused with 413.
inline constexpr size_t kBodyLimit = 2'097'152;

class Router {
 public:
  Router();

  // One method on one path pattern. Literal segments match exactly and case-sensitively;
  // `{name}` matches one non-empty segment. A pattern that could match the same path as
  // another one, or a method given twice for a path, is a programming error (throws).
  Router& add(http::verb method, std::string_view pattern, Handler handler, BodyUse body,
              ClientGone watch = ClientGone::unseen);
  Router& get(std::string_view pattern, Handler handler) {
    return add(http::verb::get, pattern, std::move(handler), BodyUse::ignored);
  }
  Router& post(std::string_view pattern, Handler handler, ClientGone watch = ClientGone::unseen) {
    return add(http::verb::post, pattern, std::move(handler), BodyUse::text, watch);
  }
  // Answers every method on every path outside the table.
  Router& fallback(Handler handler, BodyUse body = BodyUse::ignored);
  // Lets pages of any origin use `method` on the route `pattern` (added before): its answers
  // carry `Access-Control-Allow-Origin: *`, and OPTIONS on the path answers the browser's
  // preflight with 204. No credentials are allowed; other methods of the path are unchanged.
  Router& open_to_all_origins(std::string_view pattern, http::verb method);

  // Where one request goes, decided from its method and path before any body is read.
  struct Decision {
    enum class Kind {
      call,         // run `handler`
      not_allowed,  // 405; `allow` lists the path's methods
      bad_param,    // 400; `error` says which parameter
      not_found,    // 404; only for a table without a fallback
    };
    Kind kind = Kind::call;
    const Handler* handler = nullptr;
    BodyUse body = BodyUse::ignored;
    ClientGone watch = ClientGone::unseen;
    bool head = false;  // a HEAD answered by a GET handler: same status and headers, no body
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;
    std::string error;
  };
  // A method Beast does not know (verb::unknown) matches no entry.
  Decision route(http::verb method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;
    bool param = false;  // text is the parameter's name
  };
  struct Entry {
    http::verb method;
    Handler handler;
    BodyUse body;
    ClientGone watch = ClientGone::unseen;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<Entry> entries;  // in registration order
    std::string open_methods;    // opened to all origins, as Access-Control-Allow-Methods
    Handler preflight;           // answers OPTIONS once a method is open
  };

  const Route* match(std::string_view path, std::vector<std::string_view>& values) const;

  std::vector<Route> routes_;
  Entry fallback_;
};

// "%XX" with two hex digits becomes that byte; any other text, a lone '%' included, is kept.
std::string percent_decode(std::string_view text);

}  // namespace api
