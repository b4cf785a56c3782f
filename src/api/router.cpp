/*
 * Turns path patterns into segment lists and rejects overlapping patterns while the table is
 * built. At request time it picks the single matching route, then its method entry, a HEAD
 * answered by GET, a preflight, a 405 or a 400. Matching works on the raw path split on '/', and
 * parameters are percent-decoded only afterwards, so an encoded slash stays inside its segment.
 * open_to_all_origins must come after the add of the same pattern and method, because it wraps the
 * stored handler in place.
 */
#include "api/router.h"

#include <algorithm>
#include <stdexcept>

#include "platform/json/json.h"

namespace api {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
  std::vector<std::string_view> out;
  // A path without a leading '/' yields no segments: add throws on it, and match then finds no
  // route, since every route has at least one segment.
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Returns -1 for any non-hex character, which makes percent_decode keep the '%' as it is.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

Response json_response(std::string body) {
  return {http::status::ok, {{"Content-Type", "application/json"}}, std::move(body)};
}

Response shared_json_response(std::shared_ptr<const void> keep, std::string_view part,
                              std::string head) {
  Response r = json_response(std::move(head));
  r.shared_part = part;
  r.shared = std::move(keep);
  return r;
}

Response pieces_json_response(std::shared_ptr<const void> keep, std::vector<std::string_view> parts,
                              std::string head) {
  Response r = json_response(std::move(head));
  r.shared_parts = std::move(parts);
  r.shared = std::move(keep);
  return r;
}

Response text_response(http::status status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end, or "%G1", is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A null fallback handler makes route() answer not_found until fallback() is called.
Router::Router() : fallback_{http::verb::unknown, nullptr, BodyUse::ignored} {}

Router& Router::add(http::verb method, std::string_view pattern, Handler handler, BodyUse body,
                    ClientGone watch) {
  std::vector<Segment> segments;
  for (std::string_view part : split_path(pattern)) {
    // Braces need a name between them: "{}" stays a literal segment.
    const bool param = part.size() > 2 && part.front() == '{' && part.back() == '}';
    segments.push_back({std::string(param ? part.substr(1, part.size() - 2) : part), param});
  }
  if (segments.empty()) throw std::logic_error("route pattern must start with '/'");
  Route* same = nullptr;
  // A route with the very same pattern is where a new method joins. Any other route of equal
  // length whose segments are pairwise a parameter or equal literals could match one path, so
  // "/a/{x}" against "/{y}/b" throws.
  for (Route& route : routes_) {
    if (route.pattern == pattern) {
      same = &route;
      continue;
    }
    bool overlaps = route.segments.size() == segments.size();
    for (size_t i = 0; overlaps && i < segments.size(); ++i)
      overlaps = route.segments[i].param || segments[i].param ||
                 route.segments[i].text == segments[i].text;
    if (overlaps)
      throw std::logic_error("route " + std::string(pattern) + " overlaps " + route.pattern);
  }
  if (same == nullptr) {
    // The pointer is taken after push_back, so a reallocation of routes_ cannot leave it dangling.
    routes_.push_back({std::string(pattern), std::move(segments), {}, {}, {}});
    same = &routes_.back();
  }
  for (const Entry& e : same->entries)
    if (e.method == method)
      throw std::logic_error("route " + std::string(pattern) + " has that method twice");
  same->entries.push_back({method, std::move(handler), body, watch});
  return *this;
}

Router& Router::fallback(Handler handler, BodyUse body) {
  fallback_ = {http::verb::unknown, std::move(handler), body};
  return *this;
}

namespace {

constexpr std::string_view kAllowOrigin = "Access-Control-Allow-Origin";

Handler with_any_origin(Handler inner) {
  return [inner = std::move(inner)](Request request) -> boost::asio::awaitable<Response> {
    Response r = co_await inner(std::move(request));
    r.headers.emplace_back(kAllowOrigin, "*");
    co_return r;
  };
}

}  // namespace

Router& Router::open_to_all_origins(std::string_view pattern, http::verb method) {
  auto route = std::ranges::find(routes_, pattern, &Route::pattern);
  if (route == routes_.end()) throw std::logic_error("no route " + std::string(pattern));
  auto entry = std::ranges::find(route->entries, method, &Entry::method);
  if (entry == route->entries.end())
    throw std::logic_error("route " + std::string(pattern) + " has no such method");
  entry->handler = with_any_origin(std::move(entry->handler));
  // The list grows with each opened method, and GET brings HEAD along; the preflight is rebuilt
  // holding a copy of the whole list, so opening GET and then POST gives "GET, HEAD, POST".
  if (!route->open_methods.empty()) route->open_methods += ", ";
  route->open_methods += http::to_string(method);
  if (method == http::verb::get) route->open_methods += ", HEAD";
  route->preflight = [methods = route->open_methods](Request) -> boost::asio::awaitable<Response> {
    co_return Response{http::status::no_content,
                       {{std::string(kAllowOrigin), "*"},
                        {"Access-Control-Allow-Methods", methods},
                        {"Access-Control-Allow-Headers", "Content-Type"}}};
  };
  return *this;
}

const Router::Route* Router::match(std::string_view path,
                                   std::vector<std::string_view>& values) const {
  const std::vector<std::string_view> parts = split_path(path);
  for (const Route& route : routes_) {
    if (route.segments.size() != parts.size()) continue;
    // Values are views into `path`; they are cleared for each candidate so that only the matching
    // route's values remain.
    values.clear();
    bool ok = true;
    for (size_t i = 0; ok && i < parts.size(); ++i) {
      const Segment& seg = route.segments[i];
      if (seg.param) {
        // An empty segment never fills a parameter, so "/a/" does not match "/a/{x}".
        ok = !parts[i].empty();
        values.push_back(parts[i]);
      } else {
        ok = seg.text == parts[i];
      }
    }
    if (ok) return &route;
  }
  return nullptr;
}

Router::Decision Router::route(http::verb method, std::string_view path) const {
  Decision d;
  std::vector<std::string_view> values;
  const Route* route = match(path, values);
  if (route == nullptr) {
    if (!fallback_.handler) {
      d.kind = Decision::Kind::not_found;
      return d;
    }
    d.handler = &fallback_.handler;
    d.body = fallback_.body;
    return d;
  }
  const Entry* found = nullptr;
  const Entry* get = nullptr;
  for (const Entry& e : route->entries) {
    // An explicit HEAD entry is found here and takes precedence over the GET substitute below.
    if (e.method == method && method != http::verb::unknown) found = &e;
    if (e.method == http::verb::get) get = &e;
  }
  if (found == nullptr && method == http::verb::head && get != nullptr) {
    found = get;
    d.head = true;
  }
  // OPTIONS gets the preflight only when the route has no OPTIONS entry of its own and some method
  // was opened.
  if (found == nullptr && method == http::verb::options && route->preflight) {
    d.handler = &route->preflight;
    return d;
  }
  if (found == nullptr) {
    d.kind = Decision::Kind::not_allowed;
    const bool explicit_head = [&] {
      for (const Entry& e : route->entries)
        if (e.method == http::verb::head) return true;
      return false;
    }();
    // Allow lists the entries in registration order, so a route with GET and POST, POST opened,
    // gives "GET, HEAD, POST, OPTIONS".
    for (const Entry& e : route->entries) {
      if (!d.allow.empty()) d.allow += ", ";
      d.allow += http::to_string(e.method);
      if (e.method == http::verb::get && !explicit_head) d.allow += ", HEAD";
    }
    if (route->preflight) d.allow += ", OPTIONS";
    return d;
  }
  // values holds one view per parameter segment in segment order, so `next` lines them up; decoded
  // copies are stored, so the decision does not point into `path`.
  size_t next = 0;
  for (const Segment& seg : route->segments) {
    if (!seg.param) continue;
    std::string value = percent_decode(values[next++]);
    // For example "%FF" decodes to a lone 0xFF byte and is refused with bad_param.
    if (!json::is_valid_utf8(value)) {
      d.kind = Decision::Kind::bad_param;
      d.error =
          "Invalid URL: path parameter `" + seg.text + "` does not percent-decode to valid UTF-8";
      return d;
    }
    d.params.emplace_back(seg.text, std::move(value));
  }
  d.handler = &found->handler;
  d.body = found->body;
  d.watch = found->watch;
  return d;
}

}  // namespace api
