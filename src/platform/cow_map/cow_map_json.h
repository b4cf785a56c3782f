// JSON objects to and from copy-on-write maps with text or unsigned integer keys.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "platform/cow_map/cow_map.h"
#include "platform/json/fields.h"

namespace cow_map {

// Reads an object into `out`; value_fn(json::Reader&, V&) -> json::Status reads one value. A key
// given twice keeps the later value. Integer-keyed maps take only canonical decimal keys.
template <class K, class V, class H, class E, class F>
[[nodiscard]] json::Status read_json_map(json::Reader& r, CowMap<K, V, H, E>& out, F&& value_fn) {
  if constexpr (std::is_same_v<K, std::string>) {
    return json::read_map(r, "a map", [&](json::Reader& rr, std::string_view key) -> json::Status {
      std::string k(key);  // the view lasts only until the next read
      V v{};
      if (auto e = value_fn(rr, v); !e) return e;
      out.insert_or_assign(k, std::move(v));
      return {};
    });
  } else {
    return json::read_u64_map(r, "a map", [&](json::Reader& rr, uint64_t key) -> json::Status {
      V v{};
      if (auto e = value_fn(rr, v); !e) return e;
      out.insert_or_assign(static_cast<K>(key), std::move(v));
      return {};
    });
  }
}

// Writes the map as an object in its iteration order; value_fn(json::Writer&, const V&). Integer
// keys are written as decimal strings.
template <class K, class V, class H, class E, class F>
void write_json_map(json::Writer& w, const CowMap<K, V, H, E>& m, F&& value_fn) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    if constexpr (std::is_same_v<K, std::string>) {
      w.key(k);
    } else {
      w.key(std::to_string(k));
    }
    value_fn(w, v);
  }
  w.end_object();
}

}  // namespace cow_map

// A map as a field of a record: its values through their own codec.
template <class K, class V, class H, class E>
struct json::Codec<cow_map::CowMap<K, V, H, E>> {
  static void write(Writer& w, const cow_map::CowMap<K, V, H, E>& m) {
    cow_map::write_json_map(w, m, [](Writer& ww, const V& v) { Codec<V>::write(ww, v); });
  }
  static Status read(Reader& r, cow_map::CowMap<K, V, H, E>& out) {
    return cow_map::read_json_map(r, out, [](Reader& rr, V& v) { return Codec<V>::read(rr, v); });
  }
};
