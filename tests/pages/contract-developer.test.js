// The README's contract-developer lines, run as written against a real node with the cast and
// forge of node_modules/.bin (only the RPC URL is the test node's): a key, the faucet, a
// deployment, a call and a send, and a script, whose broadcast record must name each
// transaction by its own hash. And the refusal of a nonce ahead of the account's, which gives
// the same advice as the README.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFile } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const h = require("./support/harness.js");

const ethers = require(path.join(h.root, "node_modules/ethers"));

let node;
let home;

before(async () => {
  node = await h.startNode();
  home = fs.mkdtempSync(path.join(os.tmpdir(), "mv-contract-dev-"));
});

after(async () => {
  if (node) await node.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// The first shell block of the README section that `heading` opens.
function readmeBlock(heading) {
  const readme = fs.readFileSync(path.join(h.root, "README.md"), "utf8");
  const section = readme.indexOf(`\n${heading}\n`);
  assert.notEqual(section, -1, `README has no "${heading}"`);
  const m = /```sh\n([\s\S]*?)```/.exec(readme.slice(section));
  assert.ok(m, `no sh block under "${heading}"`);
  return m[1];
}

function bash(script) {
  const env = { ...process.env, HOME: home, NO_COLOR: "1", FOUNDRY_DISABLE_NIGHTLY_WARNING: "1" };
  return new Promise((resolve) => {
    execFile("bash", ["-euo", "pipefail", "-c", script], { cwd: h.root, env, timeout: 300000, maxBuffer: 1 << 24 }, (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, stdout, stderr }),
    );
  });
}

test("the README's first-contract lines work as written", async () => {
  const lines = readmeBlock("## A first contract (Foundry)");
  assert.match(lines, /http:\/\/127\.0\.0\.1:8000/);
  const r = await bash(lines.replaceAll("http://127.0.0.1:8000", node.url));
  const out = r.stdout;
  assert.equal(r.code, 0, r.stderr + out);

  assert.match(out, /"success":true/);
  assert.match(out, /^10\.000000000000000000$/m);
  // The count after the deployment, and after the send of add(2).
  assert.deepEqual(out.match(/^\d+$/gm), ["1", "3"]);
  assert.match(out, /ONCHAIN EXECUTION COMPLETE & SUCCESSFUL/);

  // Every transaction of the script's record, looked up by its recorded hash, is that one.
  const record = JSON.parse(
    fs.readFileSync(path.join(home, "counter/broadcast/Counter.s.sol/787878/run-latest.json"), "utf8"),
  );
  assert.equal(record.transactions.length, 3);
  for (const t of record.transactions) {
    const tx = await node.rpcResult("eth_getTransactionByHash", [t.hash]);
    assert.ok(tx, `no transaction under ${t.hash}`);
    assert.equal(BigInt(tx.nonce), BigInt(t.transaction.nonce), t.hash);
    assert.equal(tx.input, t.transaction.input, t.hash);
  }
  const made = record.transactions[0].contractAddress;
  const count = await node.rpcResult("eth_call", [{ to: made, data: ethers.id("count()").slice(0, 10) }, "latest"]);
  assert.equal(BigInt(count), 6n);
});

test("a transaction whose nonce is ahead of its account's is refused with the advice to send in turn", async () => {
  const wallet = ethers.Wallet.createRandom();
  const funded = await node.post("/evm/faucet", { to: wallet.address });
  assert.equal(funded.success, true, JSON.stringify(funded));
  const raw = await wallet.signTransaction({ type: 0, chainId: 787878, nonce: 1, gasPrice: 1n, gasLimit: 21000n, to: wallet.address, value: 0n });
  const reply = await node.rpc("eth_sendRawTransaction", [raw]);
  assert.ok(reply.error, JSON.stringify(reply));
  assert.ok(reply.error.message.startsWith("bad nonce: expected 0, got 1; "), reply.error.message);
  assert.match(reply.error.message, /with forge script, pass --slow/);
  // A nonce already used is not a matter of order: no advice.
  const first = await wallet.signTransaction({ type: 0, chainId: 787878, nonce: 0, gasPrice: 1n, gasLimit: 21000n, to: wallet.address, value: 0n });
  assert.ok((await node.rpc("eth_sendRawTransaction", [first])).result);
  const again = await node.rpc("eth_sendRawTransaction", [
    await wallet.signTransaction({ type: 0, chainId: 787878, nonce: 0, gasPrice: 2n, gasLimit: 21000n, to: wallet.address, value: 0n }),
  ]);
  assert.equal(again.error?.message, "bad nonce: expected 1, got 0; nonce too low");
});
