// What a network with validators answered success stays in its chain: three validators of
// different stakes and a plain node, all started with --genesis-staking, take transfers posted
// to any of them while one validator is stopped and resumed, one is killed with SIGKILL and
// restarted, and one is restarted while actions of its abandoned blocks still wait for its
// slot. Every acknowledged transfer ends in the agreed chain exactly once, and no re-applied
// action is failed by the slot rule.
"use strict";
const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const {
  binary, ethers, sleep, cleanup, startNode, post, chain, until, sameTip, fund, stake,
} = require("./validator_net.js");

after(cleanup);

const waitingFile = (node) => path.join(node.dir, "waiting_actions.json");
const waitingCount = (node) =>
  fs.existsSync(waitingFile(node)) ? JSON.parse(fs.readFileSync(waitingFile(node), "utf8")).length : 0;
const height = async (node) => (await chain(node)).length - 1;

test("acknowledged actions survive forks, a stopped validator, kills and restarts", async () => {
  assert.ok(binary, "MV_NODE_BINARY is not set");
  const plain = await startNode("plain");
  const wallets = [0, 1, 2].map(() => ethers.Wallet.createRandom());
  const v = [];
  for (const [i, w] of wallets.entries())
    v.push(await startNode(`v${i}`, { validator: w.address, peers: [plain.p2p, ...v.map((n) => n.p2p)] }));
  for (const [i, w] of wallets.entries()) {
    await fund(plain, w.address, 50);
    await stake(plain, w, [50, 55, 59][i]);
  }
  await until("the stakes reach every node", () => sameTip([plain, ...v]));
  const peersOf = (i) => [plain.p2p, ...v.filter((_, j) => j !== i).map((n) => n.p2p)];

  // Clients post transfers to nodes picked at random from `targets`, each from a sender of its
  // own. A refusal must be the slot rule's; a node that is down answers nothing.
  const acked = new Map();  // action id -> the node that answered
  const refusals = [];
  let targets = [plain, ...v];
  let posting = true;
  let serial = 0;
  const client = async (k) => {
    while (posting) {
      const node = targets[Math.floor(Math.random() * targets.length)];
      try {
        const reply = await post(node, "/transfer", { from: `c${k}-${serial++}`, to: "sink", amount: 1 });
        if (reply.success) acked.set(reply.action_id, node.name);
        else refusals.push(reply.error);
      } catch {
        // not answered: not acknowledged
      }
      await sleep(15);
    }
  };
  const clients = [0, 1, 2, 3].map(client);

  // A validator stopped for several seconds, then resumed.
  await sleep(1500);
  v[1].signal("SIGSTOP");
  await sleep(4000);
  v[1].signal("SIGCONT");
  await sleep(1500);

  // A validator killed with SIGKILL and restarted on its files.
  await v[2].kill("SIGKILL");
  await sleep(500);
  v[2] = await startNode("v2-again", { validator: wallets[2].address, peers: peersOf(2), dataDir: v[2].dir });
  targets = [plain, ...v];
  await sleep(1500);

  // A validator cut off: restarted without peers, it acknowledges transfers in its own slots on
  // a fork of its own, while the others grow a longer chain. Back among them, it adopts theirs,
  // and its acknowledged transfers wait for its slot; it is killed while they wait, and
  // restarted. An attempt where its slot came first is made again.
  let restartedWaiting = false;
  for (let attempt = 0; attempt < 8 && !restartedWaiting; ++attempt) {
    await v[0].kill("SIGKILL");
    const alone = await startNode(`v0-alone-${attempt}`, { validator: wallets[0].address, dataDir: v[0].dir });
    targets = [plain, v[1], v[2]];
    let own = 0;
    await until("the cut-off validator acknowledges on its own", async () => {
      const reply = await post(alone, "/transfer", { from: `alone-${serial++}`, to: "sink", amount: 1 });
      if (reply.success) {
        acked.set(reply.action_id, alone.name);
        ++own;
      }
      return own >= 2 && (await height(plain)) > (await height(alone)) + 3;
    }, 40000);  // its slots come at random, about one second in three
    await alone.kill("SIGKILL");
    const back = await startNode(`v0-back-${attempt}`, { validator: wallets[0].address, peers: peersOf(0), dataDir: v[0].dir });
    v[0] = back;
    // The adoption's lines, and the one after them.
    await back.waitFor(/re-queued \d+ action\(s\)[^\n]*\n[^\n]*\n/, 20000, 0);
    if (!/re-queued action\(s\) wait for a block of this node/.test(back.output())) continue;
    await back.kill("SIGKILL");
    if (waitingCount(back) === 0) continue;  // its slot came before the kill
    v[0] = await startNode(`v0-again-${attempt}`, { validator: wallets[0].address, peers: peersOf(0), dataDir: back.dir });
    assert.match(v[0].output(), /\[chain\] \d+ action\(s\) of abandoned blocks wait for a block of this node/);
    restartedWaiting = true;
  }
  targets = [plain, ...v];
  await sleep(1500);
  posting = false;
  await Promise.all(clients);

  // Agreement, with every acknowledged transfer in the chain exactly once.
  const live = [plain, ...v];
  const agreed = until("every node agrees and holds every acknowledged action", async () => {
    if (!(await sameTip(live))) return null;
    const held = await chain(plain);
    const ids = new Set(held.flatMap((b) => b.actions.map((e) => e.id)));
    for (const id of acked.keys()) if (!ids.has(id)) return null;
    return held;
  }, 30000);
  // Without agreement, the chain as it stands shows what is missing.
  const blocks = await agreed.catch(() => chain(plain));
  const seen = new Map();
  for (const b of blocks) for (const e of b.actions) seen.set(e.id, (seen.get(e.id) || 0) + 1);
  for (const [id, by] of acked) assert.equal(seen.get(id), 1, `${id} acknowledged by ${by}`);
  for (const [id, times] of seen) assert.equal(times, 1, id);
  for (const e of refusals) assert.match(e, /^not the leader for slot \d+; current leader is 0x[0-9a-f]{40}$/);
  const byValidators = [...acked.values()].filter((n) => n.startsWith("v")).length;
  assert.ok(byValidators > 0, "no validator acknowledged anything");
  for (const n of live) {
    assert.doesNotMatch(n.output(), /re-queued action \S+ failed/, n.name);
    assert.equal(waitingCount(n), 0, n.name);
  }
  assert.ok(restartedWaiting, "the validator was never restarted while actions waited");
});
