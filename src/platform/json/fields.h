// A record's fields listed once, as JSON keys and member pointers; the one list drives the
// record's writer, its reader and its error texts. At global scope:
//
//   MV_JSON_FIELDS(shop::Pool, reserve, shares);  // keys "reserve", "shares"; "struct Pool"
//
// Values go through Codec<V>: numbers, strings, booleans, optional strings and sequences here;
// any other type through the write_json(Writer&, const V&) / read_json(Reader&, V&) found
// beside it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/json.h"

namespace json {

// Specialise with `list` (the fields in declaration order) and, for shape_of, `type_name`.
template <class T>
struct Fields;

// How one value is written and read.
template <class V>
struct Codec {
  static void write(Writer& w, const V& v) { write_json(w, v); }
  static Status read(Reader& r, V& out) { return read_json(r, out); }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Status read(Reader& r, std::string& out) {
    out.clear();
    return r.read_string_into(out);
  }
};
template <>
struct Codec<uint64_t> {
  static void write(Writer& w, uint64_t v) { w.u64(v); }
  static Status read(Reader& r, uint64_t& out) { return read_into(r.read_u64(), out); }
};
template <>
struct Codec<int64_t> {
  static void write(Writer& w, int64_t v) { w.i64(v); }
  static Status read(Reader& r, int64_t& out) { return read_into(r.read_i64(), out); }
};
// A byte is written as a number and read as one that fits.
template <>
struct Codec<uint8_t> {
  static void write(Writer& w, uint8_t v) { w.u64(v); }
  static Status read(Reader& r, uint8_t& out) { return read_into(r.read_u8(), out); }
};
template <>
struct Codec<unsigned __int128> {
  static void write(Writer& w, unsigned __int128 v) { w.u128(v); }
  static Status read(Reader& r, unsigned __int128& out) { return read_into(r.read_u128(), out); }
};
template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Status read(Reader& r, bool& out) { return read_into(r.read_bool(), out); }
};
// Absent is `null`.
template <>
struct Codec<std::optional<std::string>> {
  static void write(Writer& w, const std::optional<std::string>& v) {
    if (v)
      w.string(*v);
    else
      w.null();
  }
  static Status read(Reader& r, std::optional<std::string>& out) {
    return r.read_optional_string(out);
  }
};

namespace detail {
template <class Seq>
struct SequenceCodec {
  using V = typename Seq::value_type;
  static void write(Writer& w, const Seq& seq) {
    w.begin_array();
    for (const V& v : seq) Codec<V>::write(w, v);
    w.end_array();
  }
  static Status read(Reader& r, Seq& out) {
    out.clear();
    return read_array(r, "a sequence", [&](Reader& rr) -> Status {
      V v{};
      if (auto e = Codec<V>::read(rr, v); !e) return e;
      out.push_back(std::move(v));
      return {};
    });
  }
};
}  // namespace detail

template <class V>
struct Codec<std::vector<V>> : detail::SequenceCodec<std::vector<V>> {};
template <class V>
struct Codec<std::deque<V>> : detail::SequenceCodec<std::deque<V>> {};

// What a field may do besides being written and required.
enum FieldFlags : uint8_t {
  optional_field = 1,  // may be absent (object form) or left off the end (array form)
  omit_empty = 2,      // not written when empty
};

// A field kept in a member.
template <class T, class M>
struct Member {
  using Record = T;
  std::string_view name;
  M T::*member;
  uint8_t flags = 0;

  const M& value(const T& record) const { return record.*member; }
};

// A field worked out from the record when it is written; such a list is never read.
template <class T, class Fn>
struct Computed {
  using Record = T;
  std::string_view name;
  Fn fn;

  void write(Writer& w, const T& record) const {
    w.key(name);
    const auto v = fn(record);
    Codec<std::remove_cvref_t<decltype(v)>>::write(w, v);
  }
};

template <class T, class M>
constexpr Member<T, M> field(std::string_view name, M T::*member, uint8_t flags = 0) {
  return {name, member, flags};
}

// The flags of one member; specialise for a member that may be absent or is left out when
// empty, before its record's list.
template <auto MemberPointer>
inline constexpr uint8_t field_flags = 0;

namespace detail {
template <class P>
struct MemberOf;
template <class T, class M>
struct MemberOf<M T::*> {
  using Record = T;
  using Type = M;
};

// "ns::Name" -> "Name".
constexpr std::string_view last_name(std::string_view qualified) {
  const size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}
}  // namespace detail

template <auto MemberPointer>
constexpr auto member_field(std::string_view name) {
  using Of = detail::MemberOf<decltype(MemberPointer)>;
  return Member<typename Of::Record, typename Of::Type>{name, MemberPointer,
                                                        field_flags<MemberPointer>};
}
template <class T, class Fn>
constexpr Computed<T, Fn> computed(std::string_view name, Fn fn) {
  return {name, fn};
}

// The keys of a list, in its order.
template <class List>
constexpr auto names_of(const List& list) {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, list);
}
template <class List>
constexpr uint64_t optional_mask_of(const List& list) {
  return std::apply(
      [](const auto&... f) {
        uint64_t mask = 0;
        size_t i = 0;
        ((mask |= (f.flags & optional_field) != 0 ? uint64_t{1} << i : 0, ++i), ...);
        return mask;
      },
      list);
}

template <class T>
inline constexpr auto field_names = names_of(Fields<T>::list);

// Calls f(name, value) for each field of the record, in order.
template <class T, class F>
void for_each_field(const T& record, F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(Fields<T>::list).name, record.*(std::get<I>(Fields<T>::list).member)), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(Fields<T>::list)>>());
}

// A record shape that keeps its own texts: `name` and "`name` with N elements".
class NamedShape {
 public:
  NamedShape(std::string name, std::span<const std::string_view> fields, uint64_t optional_mask)
      : name_(std::move(name)),
        length_name_(name_ + " with " + std::to_string(fields.size()) +
                     (fields.size() == 1 ? " element" : " elements")),
        shape_{name_, length_name_, fields, optional_mask} {}
  NamedShape(const NamedShape&) = delete;
  NamedShape& operator=(const NamedShape&) = delete;

  const RecordShape& shape() const { return shape_; }
  operator const RecordShape&() const { return shape_; }

 private:
  std::string name_;
  std::string length_name_;
  RecordShape shape_;
};

namespace detail {
// "struct Name with N elements" built at compile time; "struct Name" is its start. A constant
// shape lets the reader's key matching fold as it does for a hand-written one.
template <class T>
struct ConstShape {
  static constexpr std::string_view type = Fields<T>::type_name;
  static constexpr size_t count = std::tuple_size_v<decltype(Fields<T>::list)>;
  static constexpr std::string_view prefix = "struct ";
  static constexpr std::string_view with = " with ";
  static constexpr std::string_view unit = count == 1 ? " element" : " elements";
  static constexpr size_t digits = count >= 10 ? 2 : 1;
  static constexpr size_t name_size = prefix.size() + type.size();
  static constexpr auto text = [] {
    std::array<char, name_size + with.size() + digits + unit.size()> a{};
    size_t at = 0;
    for (std::string_view part : {prefix, type, with}) {
      for (char c : part) a[at++] = c;
    }
    if (digits == 2) a[at++] = static_cast<char>('0' + count / 10);
    a[at++] = static_cast<char>('0' + count % 10);
    for (char c : unit) a[at++] = c;
    return a;
  }();
  static constexpr RecordShape shape{std::string_view(text.data(), name_size),
                                     std::string_view(text.data(), text.size()), field_names<T>,
                                     optional_mask_of(Fields<T>::list)};
};
}  // namespace detail

// The shape of a record under its own name.
template <class T>
constexpr const RecordShape& shape_of() {
  return detail::ConstShape<T>::shape;
}

namespace detail {
template <const auto& List>
inline constexpr size_t list_size = std::tuple_size_v<std::remove_cvref_t<decltype(List)>>;

// Field I of List, its member and flags known at compile time, so that each field costs what a
// hand-written line would.
template <const auto& List, size_t I, class T>
void write_one(Writer& w, const T& record) {
  constexpr const auto& field = std::get<I>(List);
  if constexpr (requires { field.member; }) {
    constexpr auto member = field.member;
    const auto& v = record.*member;
    if constexpr ((field.flags & omit_empty) != 0) {
      if (v.empty()) return;
    }
    w.key(field.name);
    Codec<std::remove_cvref_t<decltype(v)>>::write(w, v);
  } else {
    field.write(w, record);
  }
}

template <const auto& List, size_t I, class T, class Hook>
Status read_one(Reader& r, T& record, Hook& hook) {
  constexpr auto member = std::get<I>(List).member;
  auto& v = record.*member;
  if constexpr (std::is_invocable_r_v<Status, Hook&, Reader&, decltype(v)>)
    return hook(r, v);
  else
    return Codec<std::remove_cvref_t<decltype(v)>>::read(r, v);
}

// Field `index` of List read by an if-chain the compiler turns into a jump.
template <const auto& List, size_t I = 0, class T, class Hook>
Status read_at(Reader& r, T& record, size_t index, Hook& hook) {
  if constexpr (I + 1 == list_size<List>) {
    return read_one<List, I>(r, record, hook);
  } else {
    if (index == I) return read_one<List, I>(r, record, hook);
    return read_at<List, I + 1>(r, record, index, hook);
  }
}
}  // namespace detail

// The record as an object of the list's fields, in the list's order.
template <const auto& List, class T>
void write_object(Writer& w, const T& record) {
  w.begin_object();
  [&]<size_t... I>(std::index_sequence<I...>) { (detail::write_one<List, I>(w, record), ...); }
  (std::make_index_sequence<detail::list_size<List>>());
  w.end_object();
}

template <class T>
void write_fields(Writer& w, const T& record) {
  write_object<Fields<T>::list>(w, record);
}

// Takes no value: every field goes through its codec.
struct NoHook {};

// Reads the record's fields in object or array form, as read_record does, into `record`; a
// field whose type `hook` takes is read by the hook.
template <class T, class Hook = NoHook>
Status read_fields_into(Reader& r, const RecordShape& shape, T& record, Hook&& hook = {}) {
  auto present = read_record(r, shape, [&](Reader& rr, size_t index) {
    return detail::read_at<Fields<T>::list>(rr, record, index, hook);
  });
  if (!present) return std::unexpected(std::move(present.error()));
  return {};
}

// The same into a fresh record moved to `out` at the end, so a failed read leaves `out` as it
// was.
template <class T>
Status read_fields(Reader& r, T& out, const RecordShape& shape = shape_of<T>()) {
  T record{};
  if (auto e = read_fields_into(r, shape, record); !e) return e;
  out = std::move(record);
  return {};
}

namespace detail {
template <class V>
Value to_json_value(const V& v) {
  if constexpr (std::is_constructible_v<Value, const V&>)
    return Value(v);
  else
    return to_value(v);
}
}  // namespace detail

// Records as a generic array of their to_value forms.
template <class Range>
Value array_value(const Range& records) {
  Array a;
  a.reserve(records.size());
  for (const auto& r : records) a.push_back(to_value(r));
  return Value(std::move(a));
}

// The record as a generic object (its keys come out sorted when printed).
template <class T>
Value object_value(const T& record) {
  Object o;
  std::apply(
      [&](const auto&... field) {
        (o.emplace(field.name, detail::to_json_value(field.value(record))), ...);
      },
      Fields<T>::list);
  return Value(std::move(o));
}

}  // namespace json

// The field list of record T, each key the member's own name. Expands to a specialisation of
// json::Fields, so it stands at global scope.
#define MV_JSON_FIELDS(T, ...)                                                   \
  template <>                                                                    \
  struct json::Fields<T> {                                                       \
    static constexpr std::string_view type_name = ::json::detail::last_name(#T); \
    static constexpr auto list = std::tuple{MV_JSON_FOR_EACH_(T, __VA_ARGS__)};  \
  }

// One field per name, at most 14 (a longer list leaves MV_JSON_AGAIN_ and fails to compile).
#define MV_JSON_FIELD_(T, m) ::json::member_field<&T::m>(#m)
#define MV_JSON_PARENS_ ()
#define MV_JSON_EXPAND_(...) MV_JSON_EXPAND3_(MV_JSON_EXPAND3_(MV_JSON_EXPAND3_(__VA_ARGS__)))
#define MV_JSON_EXPAND3_(...) MV_JSON_EXPAND1_(MV_JSON_EXPAND1_(MV_JSON_EXPAND1_(__VA_ARGS__)))
#define MV_JSON_EXPAND1_(...) __VA_ARGS__
#define MV_JSON_FOR_EACH_(T, ...) __VA_OPT__(MV_JSON_EXPAND_(MV_JSON_EACH_(T, __VA_ARGS__)))
#define MV_JSON_EACH_(T, m, ...) \
  MV_JSON_FIELD_(T, m) __VA_OPT__(, MV_JSON_AGAIN_ MV_JSON_PARENS_(T, __VA_ARGS__))
#define MV_JSON_AGAIN_() MV_JSON_EACH_
