// What stock clients infer from the node's answers rather than from its results: an ethers
// event listener falls back to polling when filters are absent, viem sorts refused sends into
// its error classes by their words, and a page on another origin reaches the node through
// CORS.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const path = require("node:path");
const h = require("../../pages/support/harness.js");
const { compile } = require("../../pages/contracts/compile.js");

const lib = (name) => require(path.join(h.root, "node_modules", name));
const ethers = lib("ethers");
const viem = lib("viem");
const viemAccounts = lib("viem/accounts");

const CHAIN_ID = 787878;
const TOKEN = compile("Erc20.sol").Erc20;
const RECIPIENT = "0x00000000000000000000000000000000000000a1";

let node;

before(async () => {
  node = await h.startNode();
});

after(async () => {
  if (node) await node.stop();
});

async function fund(address) {
  const reply = await node.post("/evm/faucet", { to: address });
  assert.equal(reply.success, true, JSON.stringify(reply));
}

test("ethers: contract.on hears an event by polling the logs", async () => {
  const provider = new ethers.JsonRpcProvider(node.url, undefined, { pollingInterval: 200 });
  try {
    const wallet = ethers.Wallet.createRandom().connect(provider);
    await fund(wallet.address);
    const factory = new ethers.ContractFactory(TOKEN.abi, TOKEN.bytecode, wallet);
    const token = await factory.deploy("Heard", "HRD", 1000n);
    await token.waitForDeployment();
    const heard = new Promise((resolve) => {
      token.on("Transfer", (from, to, value) => resolve({ from, to, value }));
    });
    // Let the listener's first poll see the tip before the event's block exists.
    await new Promise((r) => setTimeout(r, 1000));
    const sent = await token.transfer(RECIPIENT, 7n);
    await sent.wait();
    const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error("no event heard")), 20000));
    const event = await Promise.race([heard, timeout]);
    assert.equal(event.to, ethers.getAddress(RECIPIENT));
    assert.equal(event.value, 7n);
    await token.removeAllListeners();
  } finally {
    provider.destroy();
  }
});

test("viem: refused sends raise the error classes of their causes", async () => {
  const chain = viem.defineChain({
    id: CHAIN_ID,
    name: "Mirovane",
    nativeCurrency: { name: "VEXO", symbol: "VEXO", decimals: 18 },
    rpcUrls: { default: { http: [node.url] } },
  });
  const transport = viem.http(node.url);
  const pub = viem.createPublicClient({ chain, transport, pollingInterval: 200 });
  const walletOf = (account) => viem.createWalletClient({ account, chain, transport });
  const send = (account, fields) =>
    walletOf(account).sendTransaction({
      to: RECIPIENT,
      value: 1n,
      gas: 21000n,
      gasPrice: 1000000000n,
      type: "legacy",
      ...fields,
    });
  const funded = viemAccounts.privateKeyToAccount(viemAccounts.generatePrivateKey());
  await fund(funded.address);
  await pub.waitForTransactionReceipt({ hash: await send(funded, { nonce: 0 }) });
  const unfunded = viemAccounts.privateKeyToAccount(viemAccounts.generatePrivateKey());
  const cases = [
    ["a replayed nonce", funded, { nonce: 0 }, viem.NonceTooLowError],
    ["an unfunded sender", unfunded, { nonce: 0 }, viem.InsufficientFundsError],
    ["too little gas", funded, { nonce: 1, gas: 20000n }, viem.IntrinsicGasTooLowError],
  ];
  for (const [name, account, fields, errorClass] of cases) {
    await assert.rejects(send(account, fields), (e) => {
      assert.ok(e.walk((c) => c instanceof errorClass), `${name}: ${e}`);
      return true;
    });
  }
});

test("a page on another origin reads the chain id and a light-client proof", async () => {
  const page = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>elsewhere</title>");
  });
  await new Promise((r) => page.listen(0, "127.0.0.1", r));
  const browser = await h.launchBrowser();
  try {
    // "localhost" and "127.0.0.1" on different ports: two origins.
    const tab = await browser.open(`http://localhost:${page.address().port}/`);
    const got = await tab.evaluate(async (url) => {
      const rpc = await fetch(url + "/", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_chainId", params: [] }),
      });
      const proof = await fetch(url + "/light/proof/evm/0x" + "00".repeat(20));
      return { chainId: (await rpc.json()).result, proof: await proof.json() };
    }, node.url);
    assert.equal(got.chainId, "0xc05a6");
    assert.equal(typeof got.proof, "object");
    assert.ok(got.proof !== null);
  } finally {
    await browser.close();
    page.close();
  }
});
