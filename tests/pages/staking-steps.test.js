// The run-a-node page's staking steps, followed in Chromium as a person would against a node
// started with --genesis-staking: the wallet settings of step 1, the wallet page's faucet and
// bridge and the EVM faucet of step 2, and the contracts page of step 3 with the address and ABI
// copied from the page, up to a stake that validators(address) shows and the node's leader
// election counts. The browser has no wallet extension, so a stand-in signs with an ethers
// wallet on the Node side and forwards everything else to the node, as a wallet would.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const h = require("./support/harness.js");
const { ethers } = require(path.join(h.root, "node_modules/ethers"));
const nacl = require(path.join(h.root, "node_modules/tweetnacl"));

let node;
let browser;

before(async () => {
  node = await h.startNode({
    env: { VEXO_TREASURY_PRIVATE_KEY: h.TEST_TREASURY_PRIVATE_KEY },
    args: ["--genesis-staking"],
  });
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (node) await node.stop();
});

const rpcResult = (method, params) => node.rpcResult(method, params);

// The wallet of step 1: the network the page names, one key, legacy transactions.
function makeWallet(chainId) {
  const key = ethers.Wallet.createRandom();
  return {
    address: key.address,
    async handle(method, params) {
      switch (method) {
        case "eth_requestAccounts":
        case "eth_accounts":
          return { result: [key.address] };
        case "eth_chainId":
          return { result: "0x" + chainId.toString(16) };
        case "eth_sendTransaction": {
          const t = params[0];
          const raw = await key.signTransaction({
            type: 0,
            chainId,
            nonce: Number(await rpcResult("eth_getTransactionCount", [key.address, "latest"])),
            to: t.to,
            data: t.data || "0x",
            value: t.value || 0,
            gasLimit: t.gas || 500000,
            gasPrice: await rpcResult("eth_gasPrice", []),
          });
          return node.rpc("eth_sendRawTransaction", [raw]);
        }
        default:
          return node.rpc(method, params);
      }
    },
  };
}

function withWallet(wallet, route) {
  return browser.open(node.url + route, { wallet });
}

// The text of the newest activity entry after `act` has added one, time stamp cut off.
async function logged(page, act) {
  const count = () => page.locator("#log li:not(.empty)").count();
  const before = await count();
  await act();
  await page.waitForFunction((n) => document.querySelectorAll("#log li:not(.empty)").length > n, before, {
    timeout: 60000,
  });
  const text = await page.locator("#log li:not(.empty)").first().textContent();
  return text.slice(text.indexOf("  ") + 2);
}

const evmBalance = async (address) => BigInt(await rpcResult("eth_getBalance", [address, "latest"]));

test("the four staking steps of the run-a-node page end in a stake the node elects", async () => {
  const guide = await browser.open(node.url + "/run-a-node");
  const steps = await guide.locator("#validator ol.steps > li").allTextContents();
  assert.equal(steps.length, 4);
  const box = (id) => guide.locator(`#${id}`).textContent();

  // 1. The wallet is set to the network the page names.
  const chainId = Number(/chain ID\s+(\d+)/.exec(steps[0])[1]);
  const wallet = makeWallet(chainId);

  // 2. 50 VEXO from the wallet page's faucet, bridged to the wallet's address, and the EVM
  // faucet's gas money through the request the page shows.
  assert.match(steps[1], /Faucet tab/);
  assert.match(steps[1], /Bridge to EVM tab/);
  const walletPage = await browser.open(node.url + "/wallet");
  await walletPage.fill("#privkey", Buffer.from(nacl.randomBytes(32)).toString("hex"));
  // The page offers to keep the key under a passphrase; this run does without.
  await walletPage.click("#vault-cancel");
  await walletPage.evaluate(() => storeChain);
  await walletPage.click('.tab:text-is("Faucet")');
  assert.match(await logged(walletPage, () => walletPage.click('button:text-is("Claim 50 VEXO")')), /success/);
  await walletPage.click('.tab:text-is("🌉 Bridge to EVM")');
  await walletPage.fill("#br_to", wallet.address);
  await walletPage.fill("#br_amount", "50");
  assert.match(await logged(walletPage, () => walletPage.click('button:text-is("Sign & Bridge to EVM")')), /success/);
  assert.equal(await evmBalance(wallet.address), ethers.parseEther("50"));
  const faucet = /^curl -X POST https:\/\/[^/\s]+(\/\S+) .* -d '(.*)'$/.exec(await box("faucet-command"));
  assert.ok(faucet);
  const claim = await node.post(faucet[1], JSON.parse(faucet[2].replace("0xYourAddress", wallet.address)));
  assert.equal(claim.success, true, JSON.stringify(claim));
  assert.equal(await evmBalance(wallet.address), ethers.parseEther("60"));

  // 3. The contracts page's Interact panel, with the address and ABI copied from the page.
  const address = await box("staking-address");
  const abi = await box("staking-abi");
  const page = await withWallet(wallet, "/contracts");
  assert.equal(await logged(page, () => page.click("#connect")), "Wallet connected.");
  await page.fill("#contract-address", address);
  await page.fill("#interact-abi", abi);
  assert.equal(await logged(page, () => page.click('button:text-is("Load Contract Methods")')), `Loaded 19 methods from ${address}`);
  const card = (heading) => page.locator(".card").filter({ has: page.locator(`h3 span:text-is("${heading}")`) });
  const stakeCard = card("stake()");
  await stakeCard.locator("input.value").fill("50");
  assert.match(await logged(page, () => stakeCard.locator("button").click()), /^stake\(\) confirmed: 0x[0-9a-f]{64}$/);
  assert.match(await stakeCard.locator(".result").textContent(), /^confirmed in block \d+ -- tx 0x/);

  const record = card("validators(address)");
  await record.locator("input.arg").fill(wallet.address);
  await logged(page, () => record.locator("button").click());
  assert.equal(await record.locator(".result").textContent(), `${ethers.parseEther("50")},0,0,true`);
  const list = card("getValidators()");
  await logged(page, () => list.locator("button").click());
  assert.equal(await list.locator(".result").textContent(), `${wallet.address},${ethers.parseEther("50")},true`);
  assert.deepEqual([...guide.errors, ...walletPage.errors, ...page.errors], []);

  // 4. The address the node now elects: the only validator leads every slot, so a node started
  // with it proposes, and one started with another address is refused.
  assert.match(steps[3], /--validator-address 0xYourStakedAddress/);
  for (const [who, expect] of [
    [wallet.address, /^$/],
    [ethers.Wallet.createRandom().address, /^not the leader for slot \d+; current leader is /],
  ]) {
    const validator = await h.startNode({ args: ["--genesis-staking", "--validator-address", who, "--peers", await p2pOf(node)] });
    try {
      await waitForTip(validator);
      const reply = await validator.post("/evm/faucet", { to: ethers.Wallet.createRandom().address });
      assert.match(reply.success ? "" : reply.error, expect, JSON.stringify(reply));
      if (reply.success) {
        const chain = await validator.get("/chain");
        assert.equal(chain.at(-1).proposer, wallet.address.toLowerCase());
      }
    } finally {
      await validator.stop();
    }
  }
});

async function p2pOf(n) {
  return "127.0.0.1:" + /\[net\] listening on 0\.0\.0\.0:(\d+)/.exec(n.output())[1];
}

async function waitForTip(other) {
  const want = (await node.get("/chain")).at(-1).hash;
  for (let i = 0; i < 200; i++) {
    if ((await other.get("/chain")).at(-1).hash === want) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the validator node did not sync");
}
