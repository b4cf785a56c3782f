// Helpers for tests that run validator networks as node processes on loopback: start a node,
// fund and stake an EVM address, submit until the leaders have rotated, and the stake-weighted
// draw computed on its own.
"use strict";
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const root = process.env.MV_SOURCE_DIR || path.resolve(__dirname, "../..");
const binary = process.env.MV_NODE_BINARY;
const { ethers } = require(path.join(root, "node_modules/ethers"));
const nacl = require(path.join(root, "node_modules/tweetnacl"));

// The test build accepts mints signed by this published key (RFC 8032, test 1).
const TREASURY_KEY = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const CHAIN_ID = 787878;
const STAKING = "0xfcf3DA7268CA21eAB01453c8c418F16A03413483";
const staking = new ethers.Interface([
  "function stake() payable",
  "function getValidators() view returns (address[] addrs, uint256[] stakes, bool[] active)",
]);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const started = [];
const dirs = [];

// Stops every node started here and removes their directories.
async function cleanup() {
  for (const n of started) await n.kill("SIGKILL");
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
}

// One node process on ports the system picks; resolves once both its listeners are up.
async function startNode(name, { validator, peers = [], dataDir, extra = [] } = {}) {
  const dir = dataDir || fs.mkdtempSync(path.join(os.tmpdir(), `mv-validators-${name}-`));
  if (!dataDir) dirs.push(dir);
  const args = ["--p2p-port", "0", "--rpc-port", "0", "--data-dir", dir, "--genesis-staking"];
  if (validator) args.push("--validator-address", validator);
  if (peers.length) args.push("--peers", peers.join(","));
  args.push(...extra);
  const child = spawn(binary, args, {
    env: { ...process.env, VEXO_TREASURY_PRIVATE_KEY: TREASURY_KEY },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const watchers = new Set();
  const node = {
    name,
    dir,
    validator: validator && validator.toLowerCase(),
    output: () => output,
    // Sends a signal without waiting for the process (SIGSTOP, SIGCONT).
    signal(sig) {
      if (child.exitCode === null && child.signalCode === null) child.kill(sig);
    },
    // Resolves as soon as the output after offset `from` (by default: from now on) matches `re`.
    waitFor(re, ms = 20000, from = output.length) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          watchers.delete(check);
          reject(new Error(`${name} never printed ${re}`));
        }, ms);
        const check = () => {
          if (!re.test(output.slice(from))) return;
          clearTimeout(timer);
          watchers.delete(check);
          resolve();
        };
        watchers.add(check);
      });
    },
    async kill(signal) {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((r) => child.once("exit", r));
      child.kill(signal);
      await exited;
    },
  };
  started.push(node);
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start:\n${output}`)), 30000);
    const onData = (chunk) => {
      output += chunk;
      for (const w of [...watchers]) w();
      const rpc = /\[api\] RPC listening on 0\.0\.0\.0:(\d+)/.exec(output);
      const p2p = /\[net\] listening on 0\.0\.0\.0:(\d+)/.exec(output);
      if (rpc && p2p) {
        clearTimeout(timer);
        node.url = `http://127.0.0.1:${rpc[1]}`;
        node.p2p = `127.0.0.1:${p2p[1]}`;
        resolve();
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.once("exit", (code) => reject(new Error(`${name} exited with ${code}:\n${output}`)));
  });
  assert.match(output, / Genesis: {5}with the Staking contract/);
  return node;
}

async function post(node, route, body) {
  const res = await fetch(node.url + route, { method: "POST", body: JSON.stringify(body) });
  return res.json();
}
async function rpc(node, method, params = []) {
  const res = await fetch(node.url + "/", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }),
  });
  const reply = await res.json();
  if (reply.error) throw new Error(`${method}: ${JSON.stringify(reply.error)}`);
  return reply.result;
}
async function chain(node) {
  return (await fetch(node.url + "/chain")).json();
}
async function ok(node, route, body) {
  const reply = await post(node, route, body);
  assert.equal(reply.success, true, `${node.name} ${route}: ${JSON.stringify(reply)}`);
  return reply;
}

// Polls until `check` gives a truthy value; fails with `what` after `ms`.
async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function sameTip(nodes) {
  const tips = await Promise.all(nodes.map(async (n) => (await chain(n)).at(-1)));
  return tips.every((t) => t.hash === tips[0].hash) ? tips[0] : null;
}

// The active validator set as the contract reports it, in its array order.
async function validatorSet(node) {
  const out = await rpc(node, "eth_call", [{ to: STAKING, data: staking.encodeFunctionData("getValidators") }, "latest"]);
  const [addrs, stakes, active] = staking.decodeFunctionResult("getValidators", out);
  return addrs.map((a, i) => ({ address: a.toLowerCase(), stake: stakes[i], active: active[i] })).filter((v) => v.active);
}

// The stake-weighted draw, computed here on its own: the last 16 bytes of keccak256 of the slot
// as 8 big-endian bytes, reduced by the total stake, walked through the set in order.
function computeLeader(slot, set) {
  const mod = 1n << 128n;
  const total = set.reduce((a, v) => (a + v.stake) % mod, 0n);
  if (total === 0n) return null;
  const h = ethers.getBytes(ethers.keccak256(ethers.toBeHex(BigInt(slot), 8)));
  const r = BigInt(ethers.hexlify(h.slice(16))) % total;
  let run = 0n;
  for (const v of set) {
    run = (run + v.stake) % mod;
    if (r < run) return v.address;
  }
  return set.at(-1).address;
}

// Gives an EVM address `vexo` VEXO the way the pages do: the VEXO faucet to a fresh native key,
// the bridge to the EVM side, and the EVM faucet's 10 VEXO for gas.
async function fund(node, address, vexo) {
  const kp = nacl.sign.keyPair.fromSeed(crypto.getRandomValues(new Uint8Array(32)));
  const pub = Buffer.from(kp.publicKey).toString("hex");
  await ok(node, "/vxm/faucet", { to: pub });
  const message = `vexo_bridge_to_evm:${pub}:${address}:${vexo}`;
  const sig = Buffer.from(nacl.sign.detached(Buffer.from(message), kp.secretKey)).toString("hex");
  await ok(node, "/vxm/bridge-to-evm", { from: pub, to_evm: address, amount: vexo, pubkey: pub, sig });
  await ok(node, "/evm/faucet", { to: address });
}

async function stake(node, wallet, vexo) {
  const raw = await wallet.signTransaction({
    type: 0,
    chainId: CHAIN_ID,
    nonce: Number(await rpc(node, "eth_getTransactionCount", [wallet.address, "latest"])),
    to: STAKING,
    value: ethers.parseEther(String(vexo)),
    data: staking.encodeFunctionData("stake"),
    gasLimit: 300000,
    gasPrice: await rpc(node, "eth_gasPrice"),
  });
  const hash = await rpc(node, "eth_sendRawTransaction", [raw]);
  const receipt = await rpc(node, "eth_getTransactionReceipt", [hash]);
  assert.equal(receipt.status, "0x1", `stake of ${wallet.address}: ${JSON.stringify(receipt)}`);
}

// Submits to each validator in turn until `enough` says so; returns what the nodes answered.
async function submitAround(validators, enough, ms = 30000) {
  const refusals = [];
  const accepted = [];
  const end = Date.now() + ms;
  while (!enough(accepted, refusals)) {
    if (Date.now() > end) throw new Error(`rotation stalled: ${JSON.stringify({ accepted, refusals })}`);
    for (const v of validators) {
      const reply = await post(v, "/evm/faucet", { to: ethers.Wallet.createRandom().address });
      if (reply.success) accepted.push({ node: v, index: reply.finalized_index });
      else refusals.push({ node: v, error: reply.error });
    }
    await sleep(120);
  }
  return { accepted, refusals };
}

// Every block that names a proposer names the leader of the slot of its timestamp.
function checkProposers(blocks, set) {
  const proposed = blocks.filter((b) => b.proposer);
  for (const b of proposed) assert.equal(b.proposer, computeLeader(b.timestamp, set), `block ${b.index}`);
  return new Set(proposed.map((b) => b.proposer));
}

module.exports = {
  binary, ethers, STAKING, sleep, cleanup, startNode, post, rpc, chain, ok, until, sameTip,
  validatorSet, computeLeader, fund, stake, submitAround, checkProposers,
};
