// The Staking contract's interface as the run-a-node page publishes it, written as a table and
// turned into the one-line ABI JSON: keys in byte order, a blank after every comma and colon.
"use strict";

const u = "uint256";
const p = (type, name = "", indexed) => ({ type, name, indexed });

// [kind, name, inputs, outputs, mutability]
const TABLE = [
  ["constructor", "", [], [], "nonpayable"],
  ["event", "EpochAdvanced", [p(u, "newEpoch"), p(u, "rewardDistributed"), p(u, "totalActiveStakeAtTick")]],
  ["event", "RewardPoolFunded", [p("address", "funder", true), p(u, "amount")]],
  ["event", "RewardsClaimed", [p("address", "validator", true), p(u, "amount")]],
  ["event", "Staked", [p("address", "validator", true), p(u, "amount"), p(u, "totalStake")]],
  ["event", "Unstaked", [p("address", "validator", true), p(u, "amount"), p(u, "totalStake")]],
  ["event", "ValidatorActivated", [p("address", "validator", true), p(u, "stake")]],
  ["event", "ValidatorDeactivated", [p("address", "validator", true), p(u, "stake")]],
  ["function", "ACC_SCALE", [], [p(u)], "view"],
  ["function", "MIN_STAKE", [], [p(u)], "view"],
  ["function", "REWARD_PER_EPOCH", [], [p(u)], "view"],
  ["function", "accRewardPerShare", [], [p(u)], "view"],
  ["function", "claimRewards", [], [], "nonpayable"],
  ["function", "currentEpoch", [], [p(u)], "view"],
  ["function", "fundRewardPool", [], [], "payable"],
  ["function", "getValidators", [], [p("address[]", "addrs"), p("uint256[]", "stakes"), p("bool[]", "active")], "view"],
  ["function", "owner", [], [p("address")], "view"],
  ["function", "pendingRewardsOf", [p("address", "who")], [p(u)], "view"],
  ["function", "rewardPool", [], [p(u)], "view"],
  ["function", "shareOf", [p("address", "who")], [p(u, "bpsShare")], "view"],
  ["function", "stake", [], [], "payable"],
  ["function", "tick", [], [], "nonpayable"],
  ["function", "totalActiveStake", [], [p(u)], "view"],
  ["function", "unstake", [p(u, "amount")], [], "nonpayable"],
  ["function", "validatorCount", [], [p(u)], "view"],
  ["function", "validatorList", [p(u)], [p("address")], "view"],
  ["function", "validators", [p("address")], [p(u, "stake"), p(u, "rewardDebt"), p(u, "pendingRewards"), p("bool", "active")], "view"],
];

function param(x, isEvent) {
  const o = { internalType: x.type, name: x.name, type: x.type };
  if (isEvent) o.indexed = Boolean(x.indexed);
  return o;
}

function entries() {
  return TABLE.map(([type, name, inputs, outputs, mutability]) => {
    if (type === "event")
      return { anonymous: false, inputs: inputs.map((x) => param(x, true)), name, type };
    const o = { inputs: inputs.map((x) => param(x, false)), stateMutability: mutability, type };
    if (type === "function") Object.assign(o, { name, outputs: outputs.map((x) => param(x, false)) });
    return o;
  });
}

function write(v) {
  if (Array.isArray(v)) return "[" + v.map(write).join(", ") + "]";
  if (v && typeof v === "object")
    return "{" + Object.keys(v).sort().map((k) => JSON.stringify(k) + ": " + write(v[k])).join(", ") + "}";
  return JSON.stringify(v);
}

module.exports = { TABLE, entries, line: () => write(entries()) };
