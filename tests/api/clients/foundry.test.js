// Foundry's cast and forge, used as a contract developer uses them with --legacy, against one
// real node: transfers, raw transactions, receipts and blocks, deployments with constructor
// arguments, a broadcast script, a reverting call refused before it is sent, and the node's
// gas estimates for calls whose gas used is less than the gas they need.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFile } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const h = require("../../pages/support/harness.js");

const lib = (name) => require(path.join(h.root, "node_modules", name));
const ethers = lib("ethers");
const { createMPT } = lib("@ethereumjs/mpt");
const { RLP } = lib("@ethereumjs/rlp");
const bin = (tool) => path.join(h.root, `node_modules/@foundry-rs/${tool}-linux-amd64/bin/${tool}`);
const SOLC = path.join(h.root, "scripts/solc");

let node;
let work;  // a copy of the project, with forge's output and a home of its own
let project;

before(async () => {
  node = await h.startNode();
  work = fs.mkdtempSync(path.join(os.tmpdir(), "mv-foundry-"));
  project = path.join(work, "project");
  fs.cpSync(path.join(__dirname, "foundry/project"), project, { recursive: true });
  fs.mkdirSync(path.join(work, "home"));
  const built = await run("forge", ["build", "--use", SOLC]);
  assert.equal(built.code, 0, built.stderr + built.stdout);
});

after(async () => {
  if (node) await node.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// Runs cast or forge in the project; its exit code and output, never a throw.
function run(tool, args) {
  const env = { ...process.env, HOME: path.join(work, "home"), NO_COLOR: "1", FOUNDRY_DISABLE_NIGHTLY_WARNING: "1" };
  return new Promise((resolve) => {
    execFile(bin(tool), args, { cwd: project, env, timeout: 180000, maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
      const code = error ? (typeof error.code === "number" ? error.code : -1) : 0;
      resolve({ code, stdout, stderr });
    });
  });
}

// The output of a command that must succeed.
async function ok(tool, args) {
  const r = await run(tool, args);
  assert.equal(r.code, 0, `${tool} ${args.join(" ")}\n${r.stderr}\n${r.stdout}`);
  return r.stdout.trim();
}

const cast = (...args) => ok("cast", [...args, "--rpc-url", node.url]);

// A fresh account with the EVM faucet's grant.
async function fundedKey() {
  const wallet = ethers.Wallet.createRandom();
  const reply = await node.post("/evm/faucet", { to: wallet.address });
  assert.equal(reply.success, true, JSON.stringify(reply));
  return { key: wallet.privateKey, address: wallet.address };
}

// `forge create` of a contract of the project; its address.
async function create(key, contract, ...constructorArgs) {
  const args = ["create", contract, "--use", SOLC, "--rpc-url", node.url, "--private-key", key, "--legacy", "--broadcast"];
  if (constructorArgs.length) args.push("--constructor-args", ...constructorArgs);
  const out = await ok("forge", args);
  const m = /Deployed to: (0x[0-9a-fA-F]{40})/.exec(out);
  assert.ok(m, out);
  return m[1];
}

// The logs bloom as Ethereum defines it, computed here from the logs.
function bloomOf(logs) {
  const bloom = new Uint8Array(256);
  for (const log of logs) {
    for (const item of [log.address, ...log.topics]) {
      const hash = ethers.getBytes(ethers.keccak256(item));
      for (let i = 0; i < 6; i += 2) {
        const bit = ((hash[i] << 8) | hash[i + 1]) & 2047;
        bloom[255 - (bit >> 3)] |= 1 << (bit & 7);
      }
    }
  }
  return ethers.hexlify(bloom);
}

// The root of a trie that holds `values` under the RLP of their index, as a block's
// transactions and receipts tries do.
async function indexTrieRoot(values) {
  const trie = await createMPT();
  for (let i = 0; i < values.length; i++) await trie.put(RLP.encode(i), ethers.getBytes(values[i]));
  return ethers.hexlify(trie.root());
}

// A legacy receipt as the receipts trie holds it.
function receiptRlp(r) {
  const logs = r.logs.map((l) => [l.address, l.topics, l.data]);
  return ethers.hexlify(RLP.encode([r.status === "0x1" ? 1 : 0, BigInt(r.cumulativeGasUsed), r.logsBloom, logs]));
}

test("cast: send, receipt, publish and block", async () => {
  const { key, address } = await fundedKey();
  const counter = await create(key, "src/Counter.sol:Counter", "5", "cast counter");

  const sent = JSON.parse(await cast("send", counter, "add(uint256)", "7", "--legacy", "--private-key", key, "--json"));
  assert.equal(sent.status, "0x1");
  assert.equal(sent.type, "0x0");
  assert.equal(sent.from.toLowerCase(), address.toLowerCase());
  assert.equal(sent.to.toLowerCase(), counter.toLowerCase());
  assert.equal(BigInt(sent.effectiveGasPrice), 1000000000n);
  assert.equal(sent.logs.length, 1);
  assert.equal(sent.logsBloom, bloomOf(sent.logs));
  assert.equal(await cast("call", counter, "count()(uint256)"), "12");

  const receipt = JSON.parse(await cast("receipt", sent.transactionHash, "--json"));
  assert.equal(receipt.status, "0x1");
  assert.equal(receipt.blockNumber, sent.blockNumber);
  assert.equal(await cast("receipt", sent.transactionHash, "status"), "true");

  const raw = await cast("mktx", counter, "add(uint256)", "1", "--legacy", "--private-key", key);
  const published = JSON.parse(await cast("publish", raw, "--json"));
  assert.equal(published.status, "0x1");
  assert.equal(published.transactionHash, ethers.keccak256(raw));
  assert.equal(await cast("call", counter, "count()(uint256)"), "13");

  const block = JSON.parse(await cast("block", published.blockNumber, "--json"));
  assert.equal(block.number, published.blockNumber);
  assert.deepEqual(block.transactions, [published.transactionHash]);
  assert.equal(block.logsBloom, bloomOf(published.logs));
  assert.equal(block.baseFeePerGas, undefined);
  assert.equal(block.transactionsRoot, await indexTrieRoot([raw]));
  assert.equal(block.receiptsRoot, await indexTrieRoot([receiptRlp(published)]));
  assert.equal(BigInt(block.gasUsed), BigInt(published.gasUsed));
  const full = JSON.parse(await cast("block", published.blockNumber, "--full", "--json"));
  assert.equal(full.transactions[0].hash, published.transactionHash);
  assert.equal(full.transactions[0].input, (await cast("tx", published.transactionHash, "input")));
  assert.match(await cast("block", "latest", "--field", "number"), /^\d+$/);
  assert.match(await cast("age"), /\d{4}/);
});

test("forge create: constructor arguments, no --gas-limit", async () => {
  const { key } = await fundedKey();
  const counter = await create(key, "src/Counter.sol:Counter", "42", "made by forge");
  assert.equal(await cast("call", counter, "count()(uint256)"), "42");
  assert.equal(await cast("call", counter, "label()(string)"), '"made by forge"');
});

test("forge script: two deployments and a call on each", async () => {
  const { key, address } = await fundedKey();
  const out = await ok("forge", ["script", "script/Deploy.s.sol:Deploy", "--use", SOLC, "--rpc-url", node.url, "--private-key", key, "--legacy", "--broadcast"]);
  assert.match(out, /ONCHAIN EXECUTION COMPLETE & SUCCESSFUL/);
  const first = ethers.getCreateAddress({ from: address, nonce: 0 });
  const second = ethers.getCreateAddress({ from: address, nonce: 1 });
  assert.equal(await cast("call", first, "count()(uint256)"), "11");
  assert.equal(await cast("call", second, "count()(uint256)"), "22");
  assert.equal(await cast("nonce", address), "4");
});

test("cast send of a reverting call is refused before sending, with the reason", async () => {
  const { key, address } = await fundedKey();
  const counter = await create(key, "src/Counter.sol:Counter", "1", "strict");
  const nonce = await cast("nonce", address);
  const refused = await run("cast", ["send", counter, "add(uint256)", "0", "--legacy", "--private-key", key, "--rpc-url", node.url]);
  assert.notEqual(refused.code, 0, refused.stdout);
  assert.match(refused.stderr, /execution reverted: counter says no/);
  assert.equal(await cast("nonce", address), nonce, "nothing was sent");
});

test("typed transactions are refused with a pointer to --legacy", async () => {
  const { key, address } = await fundedKey();
  const to = ethers.Wallet.createRandom().address;
  const hint = /; only legacy transactions are accepted \(with cast and forge, pass --legacy\)/;
  const priced = await run("cast", ["send", to, "--value", "1", "--private-key", key, "--rpc-url", node.url]);
  assert.notEqual(priced.code, 0, priced.stdout);
  assert.match(priced.stderr, /method not supported: eth_feeHistory/);
  assert.match(priced.stderr, hint);
  const raw = await cast("mktx", to, "--value", "1", "--private-key", key, "--gas-limit", "21000", "--gas-price", "1gwei", "--priority-gas-price", "1gwei");
  assert.ok(raw.startsWith("0x02"), raw);
  const typed = await run("cast", ["publish", raw, "--rpc-url", node.url]);
  assert.notEqual(typed.code, 0, typed.stdout);
  assert.match(typed.stderr, /RlpExpectedToBeList/);
  assert.match(typed.stderr, hint);
  assert.equal(await cast("nonce", address), "0");
});

test("the node's estimates are enough: cleared storage and a 63/64 call", async () => {
  const { key } = await fundedKey();
  const sweeper = await create(key, "src/Gas.sol:Sweeper");
  const send = async (to, sig, ...args) =>
    JSON.parse(await cast("send", to, sig, ...args, "--legacy", "--private-key", key, "--json"));

  assert.equal((await send(sweeper, "fill(uint256)", "120")).status, "0x1");
  const swept = await send(sweeper, "sweep(uint256)", "120");
  assert.equal(swept.status, "0x1");
  assert.equal(await cast("call", sweeper, "slots(uint256)(uint256)", "119"), "0");

  const store = await create(key, "src/Gas.sol:Store");
  const prober = await create(key, "src/Gas.sol:Prober");
  const probed = await send(prober, "probe(address)", store);
  assert.equal(probed.status, "0x1");
  assert.equal(await cast("call", prober, "tries()(uint256)"), "1");
  assert.ok(BigInt(await cast("tx", probed.transactionHash, "gas")) <= 30000000n, "within the block's gas limit");
});
