// The contracts page in Chromium against a real node. The browser has no wallet extension, so the
// tests inject an EIP-1193 provider whose signing happens here, on the Node side, with an ethers
// wallet; everything else it forwards to the node's JSON-RPC endpoint, as a wallet would.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const h = require("./support/harness.js");
const { ethers } = require(path.join(h.root, "node_modules/ethers"));
const { compile } = require("./contracts/compile.js");

const CHAIN_ID = 787878;
const ERC20 = compile("Erc20.sol").Erc20;
const SAMPLES = compile("Box.sol");
const token = new ethers.Interface(ERC20.abi);

let node;
let browser;

before(async () => {
  node = await h.startNode({ env: { VEXO_TREASURY_PRIVATE_KEY: h.TEST_TREASURY_PRIVATE_KEY } });
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (node) await node.stop();
});

const rpcResult = (method, params) => node.rpcResult(method, params);

async function fund(address) {
  const reply = await node.post("/evm/faucet", { to: address });
  assert.equal(reply.success, true, JSON.stringify(reply));
}

async function tokenCall(address, fn, args = [], from = undefined) {
  const data = token.encodeFunctionData(fn, args);
  const out = await rpcResult("eth_call", [{ to: address, data, ...(from ? { from } : {}) }]);
  return token.decodeFunctionResult(fn, out)[0];
}

// The test's stand-in for a browser wallet: one key, every request recorded. `chainId` is the
// network it is on; `knows` whether it has VEXO Testnet configured, `switches` whether its user
// agrees to switch.
function makeWallet({ funded = true, chainId = CHAIN_ID, knows = true, switches = true } = {}) {
  const key = ethers.Wallet.createRandom();
  const wallet = {
    address: key.address,
    funded,
    chainId,
    knows,
    switches,
    calls: [],
    requests: [],
    sent: [],
    rejectNext: false,
    async handle(method, params) {
      wallet.calls.push(method);
      wallet.requests.push({ method, params });
      switch (method) {
        case "eth_requestAccounts":
        case "eth_accounts":
          if (method === "eth_requestAccounts" && wallet.rejectNext) {
            wallet.rejectNext = false;
            return { error: { code: 4001, message: "User denied account authorization." } };
          }
          return { result: [key.address] };
        case "eth_chainId":
          return { result: "0x" + wallet.chainId.toString(16) };
        case "wallet_switchEthereumChain":
          if (!wallet.switches) return { error: { code: 4001, message: "User rejected the request." } };
          if (!wallet.knows) return { error: { code: 4902, message: "Unrecognized chain ID." } };
          wallet.chainId = Number(params[0].chainId);
          return { result: null };
        case "wallet_addEthereumChain":
          if (!wallet.switches) return { error: { code: 4001, message: "User rejected the request." } };
          wallet.knows = true;
          wallet.chainId = Number(params[0].chainId);
          return { result: null };
        case "eth_sendTransaction":
          if (wallet.rejectNext) {
            wallet.rejectNext = false;
            return { error: { code: 4001, message: "User denied transaction signature." } };
          }
          return wallet.send(params[0]);
        case "eth_estimateGas":
          // A wallet whose user set the gas by hand sends even what the node expects to revert.
          if (wallet.fixedGas) return { result: "0x" + wallet.fixedGas.toString(16) };
          return node.rpc(method, params);
        case "eth_call": {
          // Wallets pass a failed call on in their own wrapping (`wrapCallError`).
          const reply = await node.rpc(method, params);
          return reply.error && wallet.wrapCallError ? { error: wallet.wrapCallError(reply.error) } : reply;
        }
        default:
          return node.rpc(method, params);
      }
    },
    async send(t) {
      const nonce = await rpcResult("eth_getTransactionCount", [key.address, "latest"]);
      const raw = await key.signTransaction({
        type: 0,
        chainId: CHAIN_ID,
        nonce: Number(nonce),
        to: t.to || null,
        data: t.data || "0x",
        value: t.value || 0,
        gasLimit: t.gas || 5000000,
        gasPrice: await rpcResult("eth_gasPrice", []),
      });
      const reply = await node.rpc("eth_sendRawTransaction", [raw]);
      wallet.sent.push({ raw, reply });
      return reply;
    },
    asked: (method) => wallet.calls.filter((m) => m === method).length,
  };
  return wallet;
}

// Opens the page, with the wallet injected when one is given.
async function openPage(wallet) {
  if (wallet && wallet.funded) await fund(wallet.address);
  return browser.open(node.url + "/contracts", { wallet });
}

// Activity entries, newest first, without their time: { text, ok }.
async function entries(page) {
  return page.$$eval("#log li:not(.empty)", (lis) =>
    lis.map((li) => {
      const line = li.querySelector(".line").textContent;
      return { text: line.slice(line.indexOf("  ") + 2), ok: li.className === "ok" };
    }),
  );
}

// Clicks and waits until the activity list holds `count` more entries; answers the newest.
async function clickAndLog(page, target, count = 1) {
  const before = (await entries(page)).length;
  await (typeof target === "string" ? page.locator(target) : target).click();
  await page.waitForFunction((n) => document.querySelectorAll("#log li:not(.empty)").length >= n, before + count, {
    timeout: 60000,
  });
  return (await entries(page))[0];
}

async function connect(page) {
  const entry = await clickAndLog(page, "#connect");
  assert.deepEqual(entry, { text: "Wallet connected.", ok: true });
}

function card(page, heading) {
  const exact = new RegExp(`^${heading.replace(/[()]/g, "\\$&")}$`);
  return page.locator(".card", { has: page.locator("h3 span:first-child", { hasText: exact }) });
}

// Calls one function card; every call ends with one activity entry, so that entry marks its end.
// Answers the card's result line and the entry. `value` goes into a payable card's value field.
async function runCard(page, heading, args, value = undefined) {
  const c = card(page, heading);
  const fields = c.locator("input.arg");
  for (let i = 0; i < args.length; i++) await fields.nth(i).fill(String(args[i]));
  if (value !== undefined) await c.locator("input.value").fill(value);
  const logged = await clickAndLog(page, c.locator("button"));
  return { shown: await c.locator(".result").textContent(), logged };
}

test("the page carries the token compiled from Erc20.sol and starts unconnected", async () => {
  const page = await openPage(null);
  const carried = await page.evaluate(() => ({ abi: ERC20_ABI, bytecode: ERC20_BYTECODE }));
  assert.deepEqual(carried.abi, ERC20.abi);
  assert.equal(carried.bytecode, ERC20.bytecode);

  assert.equal(await page.title(), "VEXO Smart Contracts");
  assert.equal(await page.textContent("h1"), "📜 VEXO Smart Contracts");
  assert.equal(await page.getAttribute("a.home", "href"), "https://mirovane-chain.example/");
  assert.deepEqual(await page.locator(".panel h2").allInnerTexts(), ["WALLET", "DEPLOY", "INTERACT", "ACTIVITY"]);
  assert.equal(await page.textContent("#account"), "Not connected");
  assert.match(
    (await page.textContent("#wallet-panel .hint")).replace(/\s+/g, " "),
    // The RPC address wallets need is the node that served the page.
    new RegExp(`^Requires MetaMask configured for VEXO Testnet \\(Chain ID 787878, RPC ${node.url}\\)\\.$`),
  );
  assert.equal(await page.textContent("#log"), "Nothing yet.");
  assert.equal(await page.isVisible("#form-erc20"), true);
  assert.equal(await page.isVisible("#form-custom"), false);
  assert.equal(await page.isVisible("#deployed"), false);
  assert.equal(await page.inputValue("#custom-args"), "[]");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(15, 17, 21)");

  await page.click("#tab-custom");
  assert.equal(await page.isVisible("#form-custom"), true);
  assert.equal(await page.isVisible("#form-erc20"), false);
  assert.equal(await page.getAttribute("#tab-custom", "class"), "tab active");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("without a wallet extension the page says at once, by the button, what is needed and how to set it up", async () => {
  const page = await browser.open(node.url + "/contracts", { context: { viewport: { width: 1280, height: 800 } } });
  // Before anything is clicked: in the wallet panel, on the first screen.
  const notice = page.locator("#wallet-panel #no-wallet");
  assert.equal(await notice.isVisible(), true);
  const box = await notice.boundingBox();
  assert.ok(box.y + box.height <= 800, JSON.stringify(box));
  const text = (await notice.textContent()).replace(/\s+/g, " ");
  for (const part of [
    "No browser wallet extension found.",
    "Reads and writes on this page both go through one",
    "chain ID 787878",
    `RPC URL ${node.url} `,
    "POST /evm/faucet",
    "10 VEXO once per hour per address",
    "wallet (\"Bridge to EVM\")",
  ]) assert.ok(text.includes(part), `${part} in ${text}`);
  assert.equal(await notice.locator('a[href="/wallet"]').count(), 1);

  const cases = [
    { button: "#connect", text: "No injected wallet found -- install MetaMask." },
    { button: "#deploy-erc20", text: "Connect your wallet first." },
  ];
  for (const c of cases) {
    const entry = await clickAndLog(page, c.button);
    assert.deepEqual(entry, { text: c.text, ok: false }, c.button);
  }
  assert.match(await notice.getAttribute("class"), /flash/);
  assert.equal(await page.textContent("#account"), "Not connected");
  assert.equal(await page.isVisible("#deployed"), false);

  // A read says the extension is needed for it too, not that a provider is invalid.
  await page.fill("#contract-address", "0x" + "12".repeat(20));
  await page.fill("#interact-abi", JSON.stringify(ERC20.abi));
  await clickAndLog(page, "#load-contract");
  const read = await runCard(page, "totalSupply()", []);
  const why = "a browser wallet extension is needed for reads as well as writes (see Wallet above)";
  assert.equal(read.shown, "error: " + why);
  assert.deepEqual(read.logged, { text: "totalSupply() failed: " + why, ok: false });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("refused inputs are reported in red and never reach the wallet", async () => {
  const wallet = makeWallet();
  const page = await openPage(wallet);
  // Each case fills one form: ["erc20", name, symbol, supply], ["custom", bytecode, abi, args]
  // or ["load", abi] (the address left empty), then presses that form's button.
  const forms = {
    erc20: { tab: "#tab-erc20", fields: ["#erc20-name", "#erc20-symbol", "#erc20-supply"], button: "#deploy-erc20" },
    custom: { tab: "#tab-custom", fields: ["#custom-bytecode", "#custom-abi", "#custom-args"], button: "#deploy-custom" },
    load: { fields: ["#interact-abi"], button: "#load-contract" },
  };
  const code = SAMPLES.Seven.bytecode;
  const abi = JSON.stringify(SAMPLES.Seven.abi);
  const notConnected = "Connect your wallet first.";
  const unfilled = "Fill in name, symbol, and supply.";
  const badJson = "Bad JSON in ABI or constructor args: ";
  const cases = [
    { name: "token before connecting", form: ["erc20", "T", "T", "1"], text: notConnected },
    { name: "custom before connecting", form: ["custom", code, abi, "[]"], text: notConnected },
    { connect: true, name: "blank symbol", form: ["erc20", "Token", "   ", "1000"], text: unfilled },
    { name: "empty name", form: ["erc20", "", "TK", "1000"], text: unfilled },
    { name: "empty supply", form: ["erc20", "Token", "TK", ""], text: unfilled },
    { name: "arguments not JSON", form: ["custom", code, abi, "[1,"], prefix: badJson },
    { name: "ABI not JSON", form: ["custom", code, "abi please", "[]"], prefix: badJson },
    { name: "arguments an object", form: ["custom", code, abi, '{"start":1}'], text: badJson + "expected a JSON array" },
    { name: "bytecode not hex", form: ["custom", "0xzz", abi, "[]"], entries: 2, prefix: "Deploy failed: " },
    { name: "load with bad ABI", form: ["load", "[{"], prefix: "Bad ABI JSON: " },
    { name: "load without address", form: ["load", abi], text: "Enter a contract address." },
  ];
  for (const c of cases) {
    if (c.connect) await connect(page);
    const [kind, ...values] = c.form;
    const form = forms[kind];
    if (form.tab) await page.click(form.tab);
    for (let i = 0; i < values.length; i++) await page.fill(form.fields[i], values[i]);
    const entry = await clickAndLog(page, form.button, c.entries || 1);
    assert.equal(entry.ok, false, c.name);
    if (c.text) assert.equal(entry.text, c.text, c.name);
    else assert.ok(entry.text.startsWith(c.prefix), `${c.name}: ${entry.text}`);
  }
  assert.equal(wallet.asked("eth_sendTransaction"), 0);
  assert.equal(wallet.asked("eth_estimateGas"), 0);
  assert.equal(await page.isVisible("#deployed"), false);
  assert.equal(await page.locator(".card").count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the wallet's refusals and the node's errors reach the user as the error's message", async () => {
  const wallet = makeWallet();
  const page = await openPage(wallet);
  wallet.rejectNext = true;
  const refused = await clickAndLog(page, "#connect");
  assert.equal(refused.ok, false);
  assert.match(refused.text, /^Connect failed: user rejected action/);
  assert.equal(await page.textContent("#account"), "Not connected");
  await connect(page);
  assert.equal(await page.textContent("#account"), wallet.address);

  await page.fill("#erc20-name", "First");
  await page.fill("#erc20-symbol", "ONE");
  await page.fill("#erc20-supply", "5");
  const first = await clickAndLog(page, "#deploy-erc20", 2);
  assert.equal(first.ok, true, first.text);
  const address = await page.getAttribute("#deployed", "data-addr");
  assert.equal(first.text, `Deployed at ${address}`);

  // A refused deployment leaves the box on the earlier contract.
  wallet.rejectNext = true;
  const rejected = await clickAndLog(page, "#deploy-erc20", 2);
  assert.equal(rejected.ok, false);
  assert.match(rejected.text, /^Deploy failed: user rejected action/);
  assert.equal(await page.getAttribute("#deployed", "data-addr"), address);
  assert.equal(await page.textContent("#deployed-addr"), address);

  // An account without funds: the node refuses the transaction and its text is shown.
  const broke = makeWallet({ funded: false });
  const page2 = await openPage(broke);
  await connect(page2);
  await page2.fill("#erc20-name", "Broke");
  await page2.fill("#erc20-symbol", "BRK");
  await page2.fill("#erc20-supply", "1");
  const failed = await clickAndLog(page2, "#deploy-erc20", 2);
  const nodeError = broke.sent.at(-1).reply.error;
  assert.ok(nodeError && nodeError.message, JSON.stringify(broke.sent));
  assert.equal(failed.ok, false);
  assert.ok(failed.text.startsWith("Deploy failed: "), failed.text);
  assert.ok(failed.text.includes(nodeError.message), `${failed.text} lacks ${nodeError.message}`);
  assert.equal(await page2.isVisible("#deployed"), false);
  assert.deepEqual([...page.errors, ...page2.errors], []);
  await page.context().close();
  await page2.context().close();
});

test("the ready-made token deploys, lists its functions and is read and written from the page", async () => {
  const wallet = makeWallet();
  const page = await openPage(wallet);
  await connect(page);
  await page.fill("#erc20-name", "Test Token");
  await page.fill("#erc20-symbol", "TTK");
  await page.fill("#erc20-supply", "1000000");
  const done = await clickAndLog(page, "#deploy-erc20", 2);
  const log = await entries(page);
  assert.deepEqual(log[1], { text: "Deploying Test Token (TTK)...", ok: true });
  const address = await page.getAttribute("#deployed", "data-addr");
  assert.deepEqual(done, { text: `Deployed at ${address}`, ok: true });
  assert.equal(await page.textContent("#deployed-addr"), address);
  assert.deepEqual(JSON.parse(await page.inputValue("#interact-abi")), ERC20.abi);

  // On the node: the runtime code and the constructor's state.
  assert.equal(await rpcResult("eth_getCode", [address, "latest"]), ERC20.runtime);
  const whole = 10n ** 24n;
  assert.equal(await tokenCall(address, "totalSupply"), whole);
  assert.equal(await tokenCall(address, "balanceOf", [wallet.address]), whole);
  assert.equal(await tokenCall(address, "decimals"), 18n);
  assert.equal(await tokenCall(address, "name"), "Test Token");

  await page.click("#deployed-interact");
  assert.equal(await page.inputValue("#contract-address"), address);
  const loaded = await clickAndLog(page, "#load-contract");
  assert.deepEqual(loaded, { text: `Loaded 9 methods from ${address}`, ok: true });
  const cards = await page.$$eval(".card", (cs) =>
    cs.map((c) => ({
      heading: c.querySelector("h3 span").textContent,
      badge: c.querySelector(".badge").textContent,
      button: c.querySelector("button").textContent,
      placeholders: [...c.querySelectorAll("input")].map((i) => i.placeholder),
    })),
  );
  assert.equal(cards.length, 9);
  assert.equal(cards.filter((c) => c.badge === "read").length, 6);
  const byHeading = Object.fromEntries(cards.map((c) => [c.heading, c]));
  const expected = [
    { heading: "allowance(address, address)", badge: "read", button: "Call", placeholders: ["address (address)", "address (address)"] },
    { heading: "balanceOf(address)", badge: "read", button: "Call", placeholders: ["address (address)"] },
    { heading: "decimals()", badge: "read", button: "Call", placeholders: [] },
    { heading: "transfer(address, uint256)", badge: "write", button: "Send", placeholders: ["to (address)", "value (uint256)"] },
    { heading: "transferFrom(address, address, uint256)", badge: "write", button: "Send", placeholders: ["from (address)", "to (address)", "value (uint256)"] },
  ];
  for (const e of expected) assert.deepEqual(byHeading[e.heading], e);

  const nobody = ethers.Wallet.createRandom().address;
  const reads = [
    { heading: "decimals()", args: [], shown: "18", logged: "decimals() => 18" },
    { heading: "balanceOf(address)", args: [nobody], shown: "0", logged: "balanceOf() => 0" },
    { heading: "balanceOf(address)", args: [wallet.address], shown: whole.toString(), logged: `balanceOf() => ${whole}` },
    { heading: "symbol()", args: [], shown: "TTK", logged: "symbol() => TTK" },
  ];
  for (const r of reads) {
    const { shown, logged } = await runCard(page, r.heading, r.args);
    assert.equal(shown, r.shown, r.heading);
    assert.deepEqual(logged, { text: r.logged, ok: true }, r.heading);
  }

  // A write through the wallet, confirmed in a block and visible on the node.
  const sent = await runCard(page, "transfer(address, uint256)", [nobody, "250"]);
  const m = /^confirmed in block (\d+) -- tx (0x[0-9a-f]{64})$/.exec(sent.shown);
  assert.ok(m, sent.shown);
  const receipt = await rpcResult("eth_getTransactionReceipt", [m[2]]);
  assert.equal(receipt.status, "0x1");
  assert.equal(Number(receipt.blockNumber), Number(m[1]));
  assert.equal(await tokenCall(address, "balanceOf", [nobody]), 250n);
  assert.deepEqual(sent.logged, { text: `transfer() confirmed: ${m[2]}`, ok: true });

  // A write that would revert is refused when its gas is estimated: nothing is sent or paid.
  const sentBefore = wallet.sent.length;
  const nonceBefore = await rpcResult("eth_getTransactionCount", [wallet.address]);
  const failed = await runCard(page, "transfer(address, uint256)", [nobody, (whole * 2n).toString()]);
  assert.ok(failed.shown.startsWith("error: "), failed.shown);
  assert.match(failed.shown, /insufficient balance/);
  assert.equal(wallet.sent.length, sentBefore);
  assert.equal(await rpcResult("eth_getTransactionCount", [wallet.address]), nonceBefore);
  assert.equal(await tokenCall(address, "balanceOf", [wallet.address]), whole - 250n);
  assert.equal(failed.logged.ok, false);
  assert.equal(failed.logged.text, "transfer() failed: " + failed.shown.slice("error: ".length));

  // A second deployment from the same account gets its own address with the code on it.
  await page.fill("#erc20-name", "Second");
  await page.fill("#erc20-symbol", "TWO");
  await page.fill("#erc20-supply", "7");
  const second = await clickAndLog(page, "#deploy-erc20", 2);
  const address2 = await page.getAttribute("#deployed", "data-addr");
  assert.deepEqual(second, { text: `Deployed at ${address2}`, ok: true });
  assert.notEqual(address2, address);
  assert.equal(await rpcResult("eth_getCode", [address2, "latest"]), ERC20.runtime);
  assert.equal(await tokenCall(address2, "balanceOf", [wallet.address]), 7n * 10n ** 18n);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the ready-made token behaves as a standard ERC20 on the node", async () => {
  const wallet = makeWallet();
  const page = await openPage(wallet);
  await connect(page);
  await page.fill("#erc20-name", "Rules");
  await page.fill("#erc20-symbol", "RUL");
  await page.fill("#erc20-supply", "10");
  await clickAndLog(page, "#deploy-erc20", 2);
  const address = await page.getAttribute("#deployed", "data-addr");
  await page.context().close();

  const owner = wallet.address;
  const spender = ethers.Wallet.createRandom().address;
  const tooMuch = 11n * 10n ** 18n;
  // The reason in words in the message, and the revert bytes that carry it in the data.
  const reason = (error) => {
    const decoded = token.parseError(error.data).args[0];
    assert.equal(error.message, `execution reverted: ${decoded}`);
    return decoded;
  };
  const cases = [
    { name: "transfer above balance", from: owner, fn: "transfer", args: [spender, tooMuch], reason: "insufficient balance" },
    { name: "transferFrom without allowance", from: spender, fn: "transferFrom", args: [owner, spender, 1n], reason: "insufficient allowance" },
    { name: "balance checked before allowance", from: spender, fn: "transferFrom", args: [owner, spender, tooMuch], reason: "insufficient balance" },
    { name: "transfer to oneself", from: owner, fn: "transfer", args: [owner, 1n], returns: true },
    { name: "approve", from: owner, fn: "approve", args: [spender, 5n], returns: true },
  ];
  for (const c of cases) {
    const reply = await node.rpc("eth_call", [{ from: c.from, to: address, data: token.encodeFunctionData(c.fn, c.args) }]);
    if (c.reason) assert.equal(reason(reply.error), c.reason, c.name);
    else assert.equal(token.decodeFunctionResult(c.fn, reply.result)[0], c.returns, c.name);
  }
  // The Transfer event of the constructor, from the zero address to the deployer.
  const logs = (await rpcResult("eth_getLogs", [{ address }])).map((l) => token.parseLog(l));
  assert.deepEqual(
    logs.map((l) => [l.name, ...l.args]),
    [["Transfer", ethers.ZeroAddress, owner, 10n * 10n ** 18n]],
  );
});

test("a pasted contract deploys with or without 0x and its functions are called from the page", async () => {
  const wallet = makeWallet();
  const page = await openPage(wallet);
  await connect(page);
  await page.click("#tab-custom");
  const { Box, Seven } = SAMPLES;
  const cases = [
    { name: "with 0x and an argument", contract: Box, bytecode: Box.bytecode, args: "[41]", slot0: 41n },
    { name: "without 0x and an argument", contract: Box, bytecode: Box.bytecode.slice(2), args: '["12"]', slot0: 12n },
    { name: "without 0x, no arguments", contract: Seven, bytecode: Seven.bytecode.slice(2), args: "[]", slot0: 7n },
    { name: "empty arguments field", contract: Seven, bytecode: Seven.bytecode, args: "", slot0: 7n },
  ];
  let address;
  for (const c of cases) {
    await page.fill("#custom-bytecode", c.bytecode);
    await page.fill("#custom-abi", JSON.stringify(c.contract.abi));
    await page.fill("#custom-args", c.args);
    const done = await clickAndLog(page, "#deploy-custom", 2);
    assert.deepEqual((await entries(page))[1], { text: "Deploying custom contract...", ok: true }, c.name);
    address = await page.getAttribute("#deployed", "data-addr");
    assert.deepEqual(done, { text: `Deployed at ${address}`, ok: true }, c.name);
    assert.equal(await rpcResult("eth_getCode", [address, "latest"]), c.contract.runtime, c.name);
    assert.equal(BigInt(await rpcResult("eth_getStorageAt", [address, "0x0", "latest"])), c.slot0, c.name);
    assert.deepEqual(JSON.parse(await page.inputValue("#interact-abi")), c.contract.abi, c.name);
  }

  // The last one deployed is Seven: a pure read with an argument.
  await page.click("#deployed-interact");
  await clickAndLog(page, "#load-contract");
  assert.equal((await runCard(page, "twice(uint256)", ["21"])).shown, "42");

  // A Box loaded by hand, its setter sent through the wallet.
  await page.fill("#custom-bytecode", Box.bytecode);
  await page.fill("#custom-abi", JSON.stringify(Box.abi));
  await page.fill("#custom-args", "[1]");
  await clickAndLog(page, "#deploy-custom", 2);
  const box = await page.getAttribute("#deployed", "data-addr");
  await page.fill("#contract-address", box);
  await page.fill("#interact-abi", JSON.stringify(Box.abi));
  const loaded = await clickAndLog(page, "#load-contract");
  assert.deepEqual(loaded, { text: `Loaded 2 methods from ${box}`, ok: true });
  assert.match((await runCard(page, "set(uint256)", ["99"])).shown, /^confirmed in block \d+ -- tx 0x[0-9a-f]{64}$/);
  assert.equal(BigInt(await rpcResult("eth_getStorageAt", [box, "0x0", "latest"])), 99n);
  assert.equal((await runCard(page, "value()", [])).shown, "99");

  // A failed load keeps the previous function list.
  await page.fill("#interact-abi", "not an abi");
  await clickAndLog(page, "#load-contract");
  assert.equal(await page.locator(".card").count(), 2);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("reads work before connecting; writes ask for the wallet first", async () => {
  const wallet = makeWallet();
  const page = await openPage(wallet);
  await connect(page);
  await page.fill("#erc20-name", "Plain");
  await page.fill("#erc20-symbol", "PLN");
  await page.fill("#erc20-supply", "3");
  await clickAndLog(page, "#deploy-erc20", 2);
  const address = await page.getAttribute("#deployed", "data-addr");
  await page.context().close();

  const fresh = await openPage(makeWallet({ funded: false }));
  assert.equal(await fresh.isVisible("#no-wallet"), false);
  await fresh.fill("#contract-address", address);
  await fresh.fill("#interact-abi", JSON.stringify(ERC20.abi));
  await clickAndLog(fresh, "#load-contract");
  assert.equal((await runCard(fresh, "totalSupply()", [])).shown, (3n * 10n ** 18n).toString());
  const write = await runCard(fresh, "transfer(address, uint256)", [address, "1"]);
  assert.deepEqual(write.logged, { text: "Connect your wallet first.", ok: false });
  assert.equal(write.shown, "");
  assert.deepEqual(fresh.errors, []);
  await fresh.context().close();
});

const VEXO = 10n ** 18n;
const balanceOf = async (address) => BigInt(await rpcResult("eth_getBalance", [address, "latest"]));

// Deploys Piggy from the custom form with `value` VEXO and loads its cards; answers its address.
async function deployPiggy(page, value) {
  await page.click("#tab-custom");
  await page.fill("#custom-bytecode", SAMPLES.Piggy.bytecode);
  await page.fill("#custom-abi", JSON.stringify(SAMPLES.Piggy.abi));
  await page.fill("#custom-args", "[]");
  if (value !== undefined) await page.fill("#custom-value", value);
  const done = await clickAndLog(page, "#deploy-custom", 2);
  const address = await page.getAttribute("#deployed", "data-addr");
  assert.deepEqual(done, { text: `Deployed at ${address}`, ok: true });
  await page.click("#deployed-interact");
  await clickAndLog(page, "#load-contract");
  return address;
}

test("payable functions and constructors carry the VEXO typed into their value field", async () => {
  const wallet = makeWallet();
  const page = await openPage(wallet);
  await connect(page);
  // A non-payable constructor has no value field; a payable one shows it.
  await page.click("#tab-custom");
  await page.fill("#custom-abi", JSON.stringify(SAMPLES.Box.abi));
  assert.equal(await page.isVisible("#custom-value"), false);
  const piggy = await deployPiggy(page, "2");
  assert.equal(await balanceOf(piggy), 2n * VEXO);

  // Only the payable write has a value field.
  const valueFields = await page.$$eval(".card", (cs) =>
    cs.map((c) => [c.querySelector("h3 span").textContent, c.querySelectorAll("input.value").length]),
  );
  assert.deepEqual(Object.fromEntries(valueFields), { "check(uint256)": 0, "deposit()": 1, "withdraw(uint256)": 0 });

  const sent = await runCard(page, "deposit()", [], "1");
  assert.match(sent.shown, /^confirmed in block \d+ -- tx 0x[0-9a-f]{64}$/);
  assert.equal(await balanceOf(piggy), 3n * VEXO);
  const fractional = await runCard(page, "deposit()", [], "0.25");
  assert.match(fractional.shown, /^confirmed in block/);
  assert.equal(await balanceOf(piggy), 3n * VEXO + VEXO / 4n);

  // Amounts that are not plain decimals never reach the wallet.
  const sentBefore = wallet.asked("eth_sendTransaction");
  for (const bad of ["1e3", "-1", "abc", "0x10", "1,5"]) {
    const refused = await runCard(page, "deposit()", [], bad);
    assert.equal(refused.logged.ok, false, bad);
    assert.ok(refused.logged.text.startsWith("deposit() refused: "), refused.logged.text);
  }
  assert.equal(wallet.asked("eth_sendTransaction"), sentBefore);
  assert.equal(await balanceOf(piggy), 3n * VEXO + VEXO / 4n);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a wallet on another chain is asked to switch, and nothing is sent unless it does", async () => {
  const origin = node.url;
  const cases = [
    { name: "declines the switch", wallet: { chainId: 1, switches: false }, refused: true, asks: ["wallet_switchEthereumChain"] },
    { name: "declines adding the chain", wallet: { chainId: 1, knows: false, switches: false }, refused: true, asks: ["wallet_switchEthereumChain"] },
    { name: "switches", wallet: { chainId: 5 }, asks: ["wallet_switchEthereumChain"] },
    { name: "adds the chain", wallet: { chainId: 1, knows: false }, asks: ["wallet_switchEthereumChain", "wallet_addEthereumChain"] },
  ];
  for (const c of cases) {
    const wallet = makeWallet(c.wallet);
    const page = await openPage(wallet);
    await connect(page);
    await page.fill("#erc20-name", "Chained");
    await page.fill("#erc20-symbol", "CHN");
    await page.fill("#erc20-supply", "1");
    const entry = await clickAndLog(page, "#deploy-erc20", c.refused ? 1 : 2);
    const asked = wallet.requests.filter((r) => r.method.startsWith("wallet_"));
    assert.deepEqual(asked.map((r) => r.method), c.asks, c.name);
    assert.deepEqual(asked[0].params, [{ chainId: "0xc05a6" }], c.name);
    if (c.refused) {
      assert.equal(entry.ok, false, c.name);
      assert.equal(
        entry.text,
        `Refused: the wallet is on chain id ${c.wallet.chainId}, not VEXO Testnet (787878), and did not switch. Nothing was sent.`,
        c.name,
      );
      assert.equal(wallet.asked("eth_sendTransaction"), 0, c.name);
      assert.equal(wallet.asked("eth_estimateGas"), 0, c.name);
      assert.equal(await page.isVisible("#deployed"), false, c.name);
    } else {
      assert.equal(entry.ok, true, `${c.name}: ${entry.text}`);
      assert.equal(wallet.chainId, CHAIN_ID, c.name);
      assert.equal(wallet.asked("eth_sendTransaction"), 1, c.name);
    }
    if (c.asks.includes("wallet_addEthereumChain")) {
      const added = asked[1].params[0];
      assert.deepEqual(added.rpcUrls, [origin], c.name);
      assert.equal(added.chainId, "0xc05a6", c.name);
      assert.equal(added.nativeCurrency.decimals, 18, c.name);
    }
    assert.deepEqual(page.errors, [], c.name);
    await page.context().close();
  }

  // A write is checked the same way.
  const wallet = makeWallet({ chainId: 1, switches: false });
  const page = await openPage(wallet);
  await page.fill("#contract-address", ethers.Wallet.createRandom().address);
  await page.fill("#interact-abi", JSON.stringify(SAMPLES.Piggy.abi));
  await clickAndLog(page, "#load-contract");
  await connect(page);
  const write = await runCard(page, "deposit()", [], "1");
  assert.equal(write.logged.ok, false);
  assert.match(write.logged.text, /^Refused: the wallet is on chain id 1, not VEXO Testnet/);
  assert.equal(wallet.asked("eth_sendTransaction"), 0);
  await page.context().close();
});

test("errors are one short line with the node's message or the revert reason, the rest behind details", async () => {
  const wallet = makeWallet();
  const page = await openPage(wallet);
  await connect(page);
  const piggy = await deployPiggy(page, "1");
  const withdrawn = await runCard(page, "withdraw(uint256)", [(5n * VEXO).toString()]);
  const readRevert = await runCard(page, "check(uint256)", ["0"]);
  await page.fill("#contract-address", "0x1234");
  await clickAndLog(page, "#load-contract");
  const badAddress = await runCard(page, "check(uint256)", ["1"]);

  const broke = makeWallet({ funded: false });
  const page2 = await openPage(broke);
  await connect(page2);
  await page2.fill("#erc20-name", "Broke");
  await page2.fill("#erc20-symbol", "BRK");
  await page2.fill("#erc20-supply", "1");
  const unfunded = await clickAndLog(page2, "#deploy-erc20", 2);
  const nodeMessage = broke.sent.at(-1).reply.error.message;

  const cases = [
    { name: "write that would revert", got: withdrawn.logged, text: /^withdraw\(\) failed: reverted: not enough in the piggy$/ },
    { name: "read that reverts", got: readRevert.logged, text: /^check\(\) failed: reverted: x must be positive$/ },
    { name: "address that is no address", got: badAddress.logged, text: /^check\(\) failed: not a valid address \(expected 0x and 40 hex digits\)$/ },
    { name: "node refuses the transaction", got: unfunded, equal: "Deploy failed: " + nodeMessage },
  ];
  for (const c of cases) {
    assert.equal(c.got.ok, false, c.name);
    if (c.text) assert.match(c.got.text, c.text, c.name);
    else assert.equal(c.got.text, c.equal, c.name);
    assert.ok(c.got.text.length < 200 && !c.got.text.includes("\n"), `${c.name}: ${c.got.text}`);
  }
  // The card shows the same line; the full library text is folded away under "details".
  assert.equal(withdrawn.shown, "error: " + withdrawn.logged.text.slice("withdraw() failed: ".length));
  for (const p of [page, page2]) {
    const failed = p.locator("#log li.fail").first();
    const details = failed.locator("details");
    assert.equal(await details.locator("summary").textContent(), "details");
    assert.equal(await details.locator("pre").isVisible(), false);
    await details.locator("summary").click();
    assert.equal(await details.locator("pre").isVisible(), true);
    const line = await failed.locator(".line").textContent();
    assert.ok((await details.locator("pre").textContent()).length > line.length);
  }
  assert.equal(await balanceOf(piggy), VEXO);
  assert.deepEqual([...page.errors, ...page2.errors], []);
  await page.context().close();
  await page2.context().close();
});

test("a mined revert shows its reason however the wallet wraps the node's error, and says so when it has none", async () => {
  const internal = (data) => ({ code: -32603, message: "Internal JSON-RPC error.", ...(data ? { data } : {}) });
  const cases = [
    { name: "the node's error under data, without its revert data", wrap: (err) => internal({ code: err.code, message: err.message }) },
    { name: "the node's error under data.originalError", wrap: (err) => internal({ originalError: err }) },
    { name: "nothing of the node's error", wrap: () => internal(null), none: true },
  ];
  const wallet = makeWallet();
  const page = await openPage(wallet);
  await connect(page);
  await deployPiggy(page, "1");
  wallet.fixedGas = 200000;
  for (const c of cases) {
    wallet.wrapCallError = c.wrap;
    const withdrawn = await runCard(page, "withdraw(uint256)", [(5n * VEXO).toString()]);
    const reason = c.none
      ? "no reason could be read \\(running it again as a call did not revert with one\\)"
      : "not enough in the piggy";
    assert.match(withdrawn.shown, new RegExp(`^error: transaction reverted in block \\d+: ${reason}$`), c.name);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a double click sends one request", async () => {
  const wallet = makeWallet();
  const page = await openPage(wallet);
  await connect(page);
  await page.fill("#erc20-name", "Once");
  await page.fill("#erc20-symbol", "ONE");
  await page.fill("#erc20-supply", "1");
  await page.dblclick("#deploy-erc20");
  await page.waitForFunction(() => document.querySelectorAll("#log li:not(.empty)").length >= 3, null, { timeout: 60000 });
  assert.equal(wallet.asked("eth_sendTransaction"), 1);
  assert.equal(await page.isEnabled("#deploy-erc20"), true);

  await page.click("#deployed-interact");
  await clickAndLog(page, "#load-contract");
  const send = card(page, "transfer(address, uint256)");
  await send.locator("input.arg").nth(0).fill(ethers.Wallet.createRandom().address);
  await send.locator("input.arg").nth(1).fill("1");
  const before = (await entries(page)).length;
  await send.locator("button").dblclick();
  await page.waitForFunction((n) => document.querySelectorAll("#log li:not(.empty)").length > n, before, { timeout: 60000 });
  assert.equal(wallet.asked("eth_sendTransaction"), 2);
  assert.equal((await entries(page)).length, before + 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
