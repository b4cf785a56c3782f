// Exact arithmetic for money: every amount, balance, reserve, size and PnL is computed in a type
// wide enough that nothing wraps, and narrowed back to its field only when it fits.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uint256/uint256.h"

namespace state {

// A signed amount in 256-bit two's complement: wide enough for a product of three 64-bit values.
using Money = mv_uint256::uint256;

inline Money money(uint64_t v) { return Money{v}; }
inline Money money(int64_t v) {
  Money m{static_cast<uint64_t>(v)};
  if (v < 0) m.w[1] = m.w[2] = m.w[3] = ~uint64_t{0};
  return m;
}
inline bool less(const Money& a, const Money& b) { return mv_uint256::slt(a, b); }
inline bool positive(const Money& m) { return !m.is_negative() && !m.is_zero(); }
// Truncating signed division; the divisor is never 0 here.
inline Money divide(const Money& a, const Money& b) { return mv_uint256::sdiv(a, b); }

inline std::optional<uint64_t> to_u64(const Money& m) {
  if (!m.fits_u64()) return std::nullopt;  // negative values have their high limbs set
  return m.low64();
}
inline std::optional<int64_t> to_i64(const Money& m) {
  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  const uint64_t lo = m.low64();
  if (m.fits_u64() && lo < kSignBit) return static_cast<int64_t>(lo);
  const uint64_t ones = ~uint64_t{0};
  if (m.w[1] == ones && m.w[2] == ones && m.w[3] == ones && lo >= kSignBit)
    return static_cast<int64_t>(lo);
  return std::nullopt;
}
inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  if (a > std::numeric_limits<uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

// The refusal of an action whose result does not fit `field`.
inline std::string too_large(std::string_view field) {
  return "amount too large: " + std::string(field) + " does not fit";
}

}  // namespace state
