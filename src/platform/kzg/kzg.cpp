#include "platform/kzg/kzg.h"

#include <array>

#include "platform/bls12_381/bls12_381.h"
#include "platform/hash/hash.h"
#include "platform/kzg/setup_g2.h"

namespace kzg {

namespace {

using bls12_381::Fp2;
using bls12_381::G1;
using bls12_381::G1Affine;
using bls12_381::G2Affine;

const G2Affine& tau_g2_affine() {
  static const G2Affine p = G2Affine::from_xy(
      Fp2{bls12_381::fp_from_hex(setup::kTauG2X0), bls12_381::fp_from_hex(setup::kTauG2X1)},
      Fp2{bls12_381::fp_from_hex(setup::kTauG2Y0), bls12_381::fp_from_hex(setup::kTauG2Y1)});
  return p;
}

// The two G2 points of every check, with their Miller loop lines computed once.
const std::array<bls12_381::G2Prepared, 2>& check_points() {
  static const std::array<bls12_381::G2Prepared, 2> q = {
      bls12_381::prepare(-bls12_381::g2_generator()), bls12_381::prepare(tau_g2_affine())};
  return q;
}

[[nodiscard]] std::expected<bls12_381::Scalar, std::string> read_field_element(
    std::span<const uint8_t> in, const char* what) {
  if (in.size() != 32) return std::unexpected(std::string(what) + " must be 32 bytes");
  auto s = field::limbs::from_be<4>(in);
  if (field::limbs::geq(s, bls12_381::kOrder)) {
    return std::unexpected(std::string(what) + " is not below the field modulus");
  }
  return s;
}

}  // namespace

std::expected<bool, std::string> verify_kzg_proof(std::span<const uint8_t> commitment,
                                                  std::span<const uint8_t> z,
                                                  std::span<const uint8_t> y,
                                                  std::span<const uint8_t> proof) {
  auto c = bls12_381::g1_from_compressed(commitment);
  if (!c) return std::unexpected("invalid commitment");
  auto pi = bls12_381::g1_from_compressed(proof);
  if (!pi) return std::unexpected("invalid proof");
  auto zs = read_field_element(z, "z");
  if (!zs) return std::unexpected(zs.error());
  auto ys = read_field_element(y, "y");
  if (!ys) return std::unexpected(ys.error());
  // e(C - [y]G1, -G2) e(proof, [tau]G2 - [z]G2) = 1, with the [z] moved onto G1 where it is
  // cheaper: e(C - [y]G1 + [z]proof, -G2) e(proof, [tau]G2) = 1.
  G1 p1 = G1::from_affine(*c) - bls12_381::mul(bls12_381::g1_generator(), *ys) +
          bls12_381::mul(*pi, *zs);
  const G1Affine ps[2] = {bls12_381::to_affine(p1), *pi};
  return bls12_381::pairing_check(ps, check_points());
}

std::array<uint8_t, 32> versioned_hash(std::span<const uint8_t> commitment) {
  std::array<uint8_t, 32> h = hash::sha256(commitment);
  h[0] = kVersionedHashVersion;
  return h;
}

}  // namespace kzg
