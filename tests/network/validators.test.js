// A network that runs validators, end to end on loopback: three validators and a plain node, all
// started with --genesis-staking. Each validator is funded the way a user would be (faucet, then
// bridge, then a little EVM gas money) and stakes through a legacy transaction signed with
// ethers. Then leaders rotate by slot, a later node syncs from genesis, and a validator killed
// with SIGKILL comes back while the others go on.
"use strict";
const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const {
  binary, ethers, cleanup, startNode, chain, until, sameTip, validatorSet,
  computeLeader, fund, stake, submitAround, checkProposers,
} = require("./validator_net.js");

after(cleanup);

test("validators staked through the contract take turns by slot; nodes follow, join and rejoin", async () => {
  assert.ok(binary, "MV_NODE_BINARY is not set");
  const plain = await startNode("plain");
  const wallets = [0, 1, 2].map(() => ethers.Wallet.createRandom());
  const validators = [];
  for (const [i, w] of wallets.entries()) {
    const peers = [plain.p2p, ...validators.map((v) => v.p2p)];
    validators.push(await startNode(`validator${i}`, { validator: w.address, peers }));
  }
  const all = [plain, ...validators];
  await until("every node connected", async () => {
    const counts = await Promise.all(all.map(async (n) => Number(await (await fetch(n.url + "/peers")).text())));
    return counts.every((c) => c >= 3);
  });

  // Before any stake there is no leader: blocks carry no proposer.
  const stakes = [50, 55, 59];
  for (const [i, w] of wallets.entries()) {
    await fund(plain, w.address, 50);
    await stake(plain, w, stakes[i]);
  }
  await until("the stakes reach every node", () => sameTip(all));
  const set = await validatorSet(plain);
  assert.deepEqual(
    set.map((v) => [v.address, v.stake]),
    wallets.map((w, i) => [w.address.toLowerCase(), ethers.parseEther(String(stakes[i]))]),
  );
  for (const n of validators) assert.deepEqual(await validatorSet(n), set);

  // Rotation: each validator makes blocks in its own slots and refuses the others.
  const proposers = (accepted) => new Set(accepted.map((a) => a.node.validator));
  const round = await submitAround(validators, (acc, ref) => proposers(acc).size === 3 && ref.length > 0);
  for (const r of round.refusals) {
    const m = /^not the leader for slot (\d+); current leader is (0x[0-9a-f]{40})$/.exec(r.error);
    assert.ok(m, r.error);
    assert.equal(m[2], computeLeader(Number(m[1]), set), r.error);
    assert.notEqual(m[2], r.node.validator, r.error);
  }
  const tip = await until("the network agrees", () => sameTip(all));
  const blocks = await chain(plain);
  assert.equal(blocks.at(-1).hash, tip.hash);
  assert.equal(checkProposers(blocks, set).size, 3);

  // A node started now replays everything from the staking genesis state.
  const late = await startNode("late", { peers: [plain.p2p] });
  const joined = await until("the late node syncs", async () => {
    const t = await sameTip([...all, late]);
    return t && t.index >= tip.index ? t : null;
  });
  assert.ok(joined.state_root);
  assert.deepEqual(await chain(late), await chain(plain));

  // A validator killed mid-run: the other two keep making blocks in their slots.
  const [v0, v1, v2] = validators;
  await v1.kill("SIGKILL");
  const before = (await chain(plain)).length;
  await submitAround([v0, v2], (acc) => acc.length >= 2);
  const live = [plain, v0, v2, late];
  await until("the others agree without it", async () => {
    const t = await sameTip(live);
    return t && t.index >= before;
  });

  // It comes back on its own files and catches up, then leads its slots again.
  const back = await startNode("validator1-again", {
    validator: wallets[1].address,
    peers: [plain.p2p, v0.p2p, v2.p2p],
    dataDir: v1.dir,
  });
  await until("the restarted validator catches up", () => sameTip([...live, back]));
  await submitAround([back], (acc) => acc.length >= 1);
  const final = await until("everyone holds its block", () => sameTip([...live, back]));
  const blocksAfter = await chain(back);
  assert.equal(blocksAfter.at(-1).hash, final.hash);
  checkProposers(blocksAfter, set);
  assert.ok(blocksAfter.some((b) => b.index > before && b.proposer === back.validator));
});
