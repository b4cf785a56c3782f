#include "platform/uint256/uint256.h"

#include <algorithm>

#include "platform/hex/hex.h"

namespace mv_uint256 {
namespace {

using u128 = unsigned __int128;

// Long division of an n-limb numerator by a d-limb divisor (Knuth D, base 2^64). The quotient
// has n - d + 1 limbs, the remainder d limbs. Limbs are least significant first.
void divmod_limbs(const uint64_t* num, int n, const uint64_t* den, int d, uint64_t* quot,
                  uint64_t* rem) {
  if (d == 1) {
    u128 r = 0;
    for (int i = n - 1; i >= 0; --i) {
      const u128 cur = (r << 64) | num[i];
      quot[i] = static_cast<uint64_t>(cur / den[0]);
      r = cur % den[0];
    }
    rem[0] = static_cast<uint64_t>(r);
    return;
  }
  // Normalise so the divisor's top bit is set.
  const int s = __builtin_clzll(den[d - 1]);
  uint64_t v[8], u[17];
  for (int i = d - 1; i > 0; --i) v[i] = (den[i] << s) | (s ? den[i - 1] >> (64 - s) : 0);
  v[0] = den[0] << s;
  u[n] = s ? num[n - 1] >> (64 - s) : 0;
  for (int i = n - 1; i > 0; --i) u[i] = (num[i] << s) | (s ? num[i - 1] >> (64 - s) : 0);
  u[0] = num[0] << s;

  for (int j = n - d; j >= 0; --j) {
    const u128 top = (static_cast<u128>(u[j + d]) << 64) | u[j + d - 1];
    u128 qhat = top / v[d - 1];
    u128 rhat = top % v[d - 1];
    while (qhat >> 64 || qhat * v[d - 2] > ((rhat << 64) | u[j + d - 2])) {
      --qhat;
      rhat += v[d - 1];
      if (rhat >> 64) break;
    }
    // Multiply and subtract.
    uint64_t borrow = 0, carry = 0;
    for (int i = 0; i < d; ++i) {
      const u128 p = qhat * v[i] + carry;
      carry = static_cast<uint64_t>(p >> 64);
      const uint64_t plo = static_cast<uint64_t>(p);
      const uint64_t t = u[i + j] - plo;
      const uint64_t b1 = u[i + j] < plo;
      u[i + j] = t - borrow;
      borrow = b1 | (t < borrow);
    }
    const uint64_t t = u[j + d] - carry;
    const uint64_t b1 = u[j + d] < carry;
    u[j + d] = t - borrow;
    const bool negative = b1 | (t < borrow);
    if (negative) {  // qhat was one too large: add the divisor back
      --qhat;
      uint64_t c = 0;
      for (int i = 0; i < d; ++i) {
        const u128 sum = static_cast<u128>(u[i + j]) + v[i] + c;
        u[i + j] = static_cast<uint64_t>(sum);
        c = static_cast<uint64_t>(sum >> 64);
      }
      u[j + d] += c;
    }
    quot[j] = static_cast<uint64_t>(qhat);
  }
  for (int i = 0; i < d; ++i) rem[i] = (u[i] >> s) | (s ? u[i + 1] << (64 - s) : 0);
}

int significant_limbs(const uint64_t* x, int n) {
  while (n > 0 && x[n - 1] == 0) --n;
  return n;
}

// num (n limbs) mod m, for m != 0.
uint256 mod_limbs(const uint64_t* num, int n, const uint256& m) {
  const int d = significant_limbs(m.w.data(), 4);
  const int nn = significant_limbs(num, n);
  if (nn < d) {
    uint256 r;
    std::copy(num, num + nn, r.w.begin());
    return r;
  }
  uint64_t q[9], rem[4] = {0, 0, 0, 0};
  divmod_limbs(num, nn, m.w.data(), d, q, rem);
  return {rem[0], rem[1], rem[2], rem[3]};
}

void divmod(const uint256& a, const uint256& b, uint256& q, uint256& r) {
  q = {};
  r = {};
  if (b.is_zero()) return;
  if (a < b) {
    r = a;
    return;
  }
  if (a.fits_u64()) {
    q = a.w[0] / b.w[0];
    r = a.w[0] % b.w[0];
    return;
  }
  const int n = significant_limbs(a.w.data(), 4);
  const int d = significant_limbs(b.w.data(), 4);
  uint64_t qq[5] = {0, 0, 0, 0, 0}, rr[4] = {0, 0, 0, 0};
  divmod_limbs(a.w.data(), n, b.w.data(), d, qq, rr);
  q = {qq[0], qq[1], qq[2], qq[3]};
  r = {rr[0], rr[1], rr[2], rr[3]};
}

}  // namespace

std::array<uint64_t, 8> mul_wide(const uint256& a, const uint256& b) {
  std::array<uint64_t, 8> r{};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      carry += static_cast<u128>(a.w[i]) * b.w[j] + r[i + j];
      r[i + j] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    r[i + 4] = static_cast<uint64_t>(carry);
  }
  return r;
}

uint256 operator/(const uint256& a, const uint256& b) {
  uint256 q, r;
  divmod(a, b, q, r);
  return q;
}

uint256 operator%(const uint256& a, const uint256& b) {
  uint256 q, r;
  divmod(a, b, q, r);
  return r;
}

uint256 sdiv(const uint256& a, const uint256& b) {
  if (b.is_zero()) return {};
  const bool na = a.is_negative(), nb = b.is_negative();
  const uint256 q = (na ? -a : a) / (nb ? -b : b);
  return na != nb ? -q : q;
}

uint256 smod(const uint256& a, const uint256& b) {
  if (b.is_zero()) return {};
  const bool na = a.is_negative();
  const uint256 r = (na ? -a : a) % (b.is_negative() ? -b : b);
  return na ? -r : r;
}

uint256 addmod(const uint256& a, const uint256& b, const uint256& m) {
  if (m.is_zero()) return {};
  const auto [s, carry] = add_overflow(a, b);
  if (!carry) return s % m;
  const uint64_t wide[5] = {s.w[0], s.w[1], s.w[2], s.w[3], 1};
  return mod_limbs(wide, 5, m);
}

uint256 mulmod(const uint256& a, const uint256& b, const uint256& m) {
  if (m.is_zero()) return {};
  const auto p = mul_wide(a, b);
  return mod_limbs(p.data(), 8, m);
}

uint256 exp(const uint256& base, const uint256& exponent) {
  uint256 result{1}, b = base;
  const unsigned bits = exponent.bit_length();
  for (unsigned i = 0; i < bits; ++i) {
    if ((exponent.w[i / 64] >> (i % 64)) & 1) result = result * b;
    if (i + 1 < bits) b = b * b;
  }
  return result;
}

std::string to_decimal(const uint256& v) {
  if (v.is_zero()) return "0";
  std::string out;
  uint256 x = v;
  const uint256 ten19{10000000000000000000ull};
  while (!x.is_zero()) {
    uint256 q, r;
    divmod(x, ten19, q, r);
    uint64_t chunk = r.w[0];
    for (int i = 0; i < 19; ++i) {
      out.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
      if (q.is_zero() && chunk == 0) break;
    }
    x = q;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string to_hex(const uint256& v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (v.is_zero()) return "0";
  std::string out;
  for (int i = 63; i >= 0; --i) {
    const unsigned nib = static_cast<unsigned>((v.w[i / 16] >> ((i % 16) * 4)) & 0xf);
    if (out.empty() && nib == 0) continue;
    out.push_back(kDigits[nib]);
  }
  return out;
}

std::optional<uint256> from_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint256 r;
  const uint256 ten{10};
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto wide = mul_wide(r, ten);
    if (wide[4] != 0) return std::nullopt;
    const auto [sum, carry] = add_overflow(uint256{wide[0], wide[1], wide[2], wide[3]},
                                           uint256{static_cast<uint64_t>(c - '0')});
    if (carry) return std::nullopt;
    r = sum;
  }
  return r;
}

std::optional<uint256> from_hex(std::string_view s) {
  s = hex::strip_0x(s, hex::Prefixes::either_case);
  if (s.empty()) return std::nullopt;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 64) return std::nullopt;
  uint256 r;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    r = shl(r, 4) | uint256{static_cast<uint64_t>(d)};
  }
  return r;
}

}  // namespace mv_uint256
