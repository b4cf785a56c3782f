/*
 * Registers MerkleProofStep's two fields with the JSON helpers, which build one object per step
 * and an array per proof.
 */
#include "merkle/merkle.h"
#include "platform/json/fields.h"

MV_JSON_FIELDS(merkle::MerkleProofStep, sibling, sibling_is_left);

namespace merkle {

json::Value to_value(const MerkleProofStep& step) { return json::object_value(step); }

json::Value proof_to_value(std::span<const MerkleProofStep> proof) {
  return json::array_value(proof);
}

}  // namespace merkle
