// Validators with a slot length longer than a second, and a plain node with the same length:
// each block's slot is numbered from its own timestamp, so every node takes every block.
"use strict";
const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const {
  binary, ethers, cleanup, startNode, chain, until, sameTip, validatorSet, computeLeader, fund,
  stake, submitAround,
} = require("./validator_net.js");

after(cleanup);

const SLOT_MS = 2000;

test("two validators at 2000 ms slots and a plain node converge on one chain", async () => {
  assert.ok(binary, "MV_NODE_BINARY is not set");
  const slot = ["--slot-duration-ms", String(SLOT_MS)];
  const plain = await startNode("plain", { extra: slot });
  const wallets = [0, 1].map(() => ethers.Wallet.createRandom());
  const validators = [];
  for (const [i, w] of wallets.entries()) {
    const peers = [plain.p2p, ...validators.map((v) => v.p2p)];
    validators.push(await startNode(`validator${i}`, { validator: w.address, peers, extra: slot }));
  }
  const all = [plain, ...validators];
  await until("every node connected", async () => {
    const counts = await Promise.all(all.map(async (n) => Number(await (await fetch(n.url + "/peers")).text())));
    return counts.every((c) => c >= 2);
  });
  for (const [i, w] of wallets.entries()) {
    await fund(plain, w.address, 50);
    await stake(plain, w, 50 + i);
  }
  await until("the stakes reach every node", () => sameTip(all));
  const set = await validatorSet(plain);
  assert.equal(set.length, 2);

  const proposers = (accepted) => new Set(accepted.map((a) => a.node.validator));
  await submitAround(validators, (acc, ref) => proposers(acc).size === 2 && ref.length > 0 && acc.length >= 6);
  const tip = await until("the network agrees", () => sameTip(all));
  const blocks = await chain(plain);
  assert.equal(blocks.at(-1).hash, tip.hash);
  const proposed = blocks.filter((b) => b.proposer);
  assert.ok(proposed.length >= 6);
  for (const b of proposed)
    assert.equal(b.proposer, computeLeader(Math.floor((b.timestamp * 1000) / SLOT_MS), set), `block ${b.index}`);
  for (const n of all) assert.doesNotMatch(n.output(), /rejecting block/, n.name);
});
