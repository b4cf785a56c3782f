// The explorer page against real nodes: figures, the newest blocks, the three detail views, the
// search box, and what the page does when the node stops answering or answers nonsense.
"use strict";
const { test, describe, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const h = require("./support/harness.js");

const { ethers } = require(path.join(h.root, "node_modules/ethers"));
const nacl = require(path.join(h.root, "node_modules/tweetnacl"));

const TREASURY = h.TEST_TREASURY_PUBKEY;
const SPENDER = "ee".repeat(32);
const NEGATIVE = "ab".repeat(32);
const MARKUP_NAME = "<i>x</i>";
const RECIPIENT = "0x" + "22".repeat(20);
const UNUSED_EVM = "0x" + "5a".repeat(20);
const TOPIC = "0x" + "cd".repeat(32);
const sender = new ethers.Wallet("0x" + "11".repeat(32));

// Init code: store 42, emit it as a log under TOPIC, return one byte of runtime code.
const LOGGING_INIT = "0x602a600052" + "7f" + TOPIC.slice(2) + "60206000a1" + "60016000f3";
const REVERTING_INIT = "0x60006000fd";

function sign(message) {
  const pair = nacl.sign.keyPair.fromSeed(Buffer.from(h.TEST_TREASURY_PRIVATE_KEY, "hex"));
  return Buffer.from(nacl.sign.detached(Buffer.from(message), pair.secretKey)).toString("hex");
}

async function ok(reply) {
  const r = await reply;
  assert.equal(r.success, true, JSON.stringify(r));
  return r;
}

async function sendEvm(node, nonce, fields) {
  const raw = await sender.signTransaction({
    type: 0, chainId: 787878, nonce, gasPrice: 10n ** 9n, ...fields,
  });
  const reply = await node.rpc("eth_sendRawTransaction", [raw]);
  assert.equal(reply.result, ethers.keccak256(raw), JSON.stringify(reply));
  return reply.result;
}

// Fixed locale and zone so grouping and dates read the same in the browser and here.
const BROWSER_CONTEXT = { locale: "en-US", timezoneId: "UTC" };
const localTime = (t) => new Date(t * 1000).toLocaleString("en-US", { timeZone: "UTC" });
const shortOf = (s, n = 10) => (s.length > 2 * n + 3 ? s.slice(0, n) + "..." + s.slice(-n) : s);
const panel = (page) => page.locator("#detail-panel");
const panelText = (page) => panel(page).evaluate((e) => e.textContent);

const notFound = (q) => `Not FoundCloseNo block, transaction, or address matched "${q}".`;

// Waits until the block table's first row is the given block.
function topRowIs(page, index) {
  return page.waitForFunction(
    (t) => document.querySelector("#blocks-body td")?.textContent === "#" + t, index);
}

async function search(page, text, { enter = true } = {}) {
  await page.fill("#search", text);
  if (enter) await page.press("#search", "Enter");
  else await page.click("text=Search");
}

// Texts of the figure cells as [value, label] pairs.
async function stats(page) {
  return page.$$eval("#stats > div", (cells) =>
    cells.map((c) => [c.children[0].textContent, c.children[1].textContent]));
}

async function blockRows(page) {
  return page.$$eval("#blocks-body tr", (rows) =>
    rows.map((r) => [...r.children].map((td) => td.textContent)));
}

describe("explorer on a fresh node", () => {
  let node, browser, page;
  before(async () => {
    node = await h.startNode();
    browser = await h.launchBrowser();
    page = await browser.open(node.url + "/explorer", { context: BROWSER_CONTEXT });
    await page.waitForFunction(() => document.querySelectorAll("#blocks-body tr").length > 0);
  });
  after(async () => {
    await browser?.close();
    await node?.stop();
  });

  test("page frame: title, links, search box and palette", async () => {
    assert.equal(await page.title(), "VEXO Explorer");
    assert.equal(await page.locator("h1").textContent(), "🔍 VEXO Explorer");
    assert.equal(await page.getAttribute('link[rel="icon"]', "href"), "/favicon.svg");
    const links = await page.$$eval("a", (as) =>
      as.map((a) => [a.textContent, a.getAttribute("href")]));
    assert.deepEqual(links, [
      ["← Home", "https://mirovane-chain.example/"],
      ["Wallet", "/wallet"],
      ["Contracts", "/contracts"],
    ]);
    const lead = await page.locator("p.lead").first().textContent();
    assert.equal(lead.replace(/\s+/g, " "),
      "Live view of every block, transaction, and address on this node -- reads directly off " +
      "/chain and /state.");
    const codes = await page.$$eval("p.lead code", (cs) => cs.map((c) => c.textContent));
    assert.deepEqual(codes, ["/chain", "/state"]);
    assert.equal(await page.getAttribute("#search", "placeholder"),
      "Block number, tx hash (0x...), or address (native pubkey or 0x EVM address); also a block " +
      "hash or action id");
    assert.equal(await page.locator("h2").textContent(), "Latest Blocks");
    assert.deepEqual(await page.$$eval("thead th", (ths) => ths.map((t) => t.textContent)),
      ["#", "Time", "Actions", "Hash"]);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, "rgb(15, 17, 21)");
    assert.equal(await panelText(page), "");
    assert.deepEqual(page.errors, []);
  });

  test("genesis only: figures at zero, one genesis row, and its view", async () => {
    const genesis = (await node.get("/chain"))[0];
    assert.deepEqual(await stats(page), [
      ["0", "Block Height"],
      ["1", "Total Blocks"],
      ["0", "Native VEXO Supply"],
      ["0", "EVM VEXO Supply"],
      ["0", "EVM Transactions"],
    ]);
    assert.deepEqual(await blockRows(page), [["#0", "genesis", "0", shortOf(genesis.hash)]]);

    await page.click("#blocks-body tr");
    const text = await panelText(page);
    for (const part of ["Block #0", "Hash" + genesis.hash, "Previous Hash" + "0".repeat(64),
      "Timestampgenesis", "Actions0", "Actions in this block", "No actions (genesis block)."]) {
      assert.ok(text.includes(part), `${part} in ${text}`);
    }
    await panel(page).locator("text=Close").click();
    assert.equal(await panelText(page), "");

    await search(page, "0", { enter: false });
    assert.ok((await panelText(page)).startsWith("Block #0"));
    assert.deepEqual(page.errors, []);
  });

  test("node unreachable: the page keeps what it shows and says the node is not reachable", async () => {
    assert.equal(await page.isVisible("#offline"), false);
    const before = {
      rows: await blockRows(page), stats: await stats(page), panel: await panelText(page),
    };
    // A node killed by a signal keeps exitCode null, so it is stopped only once.
    await node.stop();
    node = null;
    const failed = page.waitForEvent("requestfailed", (r) => r.url().endsWith("/chain"));
    await page.click("#refresh-btn");
    await failed;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    assert.deepEqual(await blockRows(page), before.rows);
    assert.deepEqual(await stats(page), before.stats);
    assert.equal(await panelText(page), before.panel);
    assert.equal(await page.isVisible("#offline"), true);
    assert.match(await page.textContent("#offline"), /node not reachable/);
    assert.deepEqual(page.errors, []);
  });
});

describe("explorer on a node with native, token and EVM activity", () => {
  let node, browser, page;
  const ids = {};
  const tx = {};
  let contract;

  before(async () => {
    node = await h.startNode({ env: { VEXO_TREASURY_PRIVATE_KEY: h.TEST_TREASURY_PRIVATE_KEY } });
    // Enough blocks that the table has to cut to the newest 30.
    for (let i = 0; i < 25; i++) {
      await ok(node.post("/transfer", { from: "filler", to: "sink", amount: 1 }));
    }
    ids.faucet = (await ok(node.post("/vxm/faucet", { to: TREASURY }))).action_id;
    await ok(node.post("/vxm/mint", {
      minter: TREASURY, to: TREASURY, amount: 1234567, pubkey: TREASURY,
      sig: sign(`vexo_mint:${TREASURY}:${TREASURY}:1234567`),
    }));
    await ok(node.post("/vxm/approve", {
      owner: TREASURY, spender: SPENDER, amount: 1000, pubkey: TREASURY,
      sig: sign(`vexo_approve:${TREASURY}:${SPENDER}:1000`),
    }));
    const transfer = { from: NEGATIVE, to: MARKUP_NAME, amount: 1234567 };
    ids.transfer = (await ok(node.post("/transfer", transfer))).action_id;
    await ok(node.post("/evm/faucet", { to: sender.address }));
    // 2·10^18 − 1 wei has no exact double: shown exactly it is 1.9999, rounded it would be 2.
    tx.transfer = await sendEvm(node, 0,
      { to: RECIPIENT, value: 2n * 10n ** 18n - 1n, gasLimit: 21000 });
    tx.create = await sendEvm(node, 1, { to: null, data: LOGGING_INIT, gasLimit: 200000 });
    tx.revert = await sendEvm(node, 2, { to: null, data: REVERTING_INIT, gasLimit: 200000 });
    contract = (await node.get("/state")).evm.receipts[tx.create].contract_address;
    assert.match(contract, /^0x[0-9a-f]{40}$/);

    browser = await h.launchBrowser();
    page = await browser.open(node.url + "/explorer", { context: BROWSER_CONTEXT });
    const tip = (await node.get("/chain")).length - 1;
    await topRowIs(page, tip);
  });
  after(async () => {
    await browser?.close();
    await node?.stop();
  });

  test("figures strip sums the ledgers read from the node", async () => {
    const chain = await node.get("/chain");
    const stateText = await (await fetch(node.url + "/state")).text();
    let evmSum = 0n;
    for (const m of stateText.matchAll(/"balance": (\d+)/g)) evmSum += BigInt(m[1]);
    const [whole, frac = ""] = ethers.formatEther(evmSum).split(".");
    const digits = frac.slice(0, 4).replace(/0+$/, "");
    const evmShown = whole + (digits ? "." + digits : "");
    assert.deepEqual(await stats(page), [
      [String(chain.length - 1), "Block Height"],
      [String(chain.length), "Total Blocks"],
      ["1,234,617", "Native VEXO Supply"],
      [evmShown, "EVM VEXO Supply"],
      ["3", "EVM Transactions"],
    ]);
    assert.deepEqual(page.errors, []);
  });

  test("block table: the newest 30 blocks, newest first, each opening its view", async () => {
    const chain = await node.get("/chain");
    assert.ok(chain.length > 30);
    const expected = chain.slice(-30).reverse().map((b) =>
      ["#" + b.index, localTime(b.timestamp), String(b.actions.length), shortOf(b.hash)]);
    assert.deepEqual(await blockRows(page), expected);

    const block = chain.find((b) => b.actions.some((e) => e.id === ids.transfer));
    await page.locator("#blocks-body tr", { hasText: "#" + block.index }).first().click();
    const text = await panelText(page);
    for (const part of [`Block #${block.index}`, "Hash" + block.hash,
      "Previous Hash" + block.prev_hash,
      "Timestamp" + localTime(block.timestamp), "Actions1",
      `Transfer 1234567 from ababab...ababab → ${MARKUP_NAME}native`, shortOf(ids.transfer, 6)]) {
      assert.ok(text.includes(part), `${part} in ${text}`);
    }
    // The account name with markup is text, not elements.
    assert.equal(await panel(page).locator("i").count(), 0);
    assert.deepEqual(page.errors, []);
  });

  test("action rows carry the kind badge of their ledger", async () => {
    const chain = await node.get("/chain");
    const cases = [
      { kind: "Erc20Mint", badge: "VEXO", summary: `VEXO mint 50 to d75a98...07511a` },
      { kind: "Erc20Approve", badge: "VEXO",
        summary: `VEXO approve eeeeee...eeeeee for 1000 by d75a98...07511a` },
      { kind: "EvmFaucet", badge: "native",
        summary: `EVM faucet to ${shortOf(sender.address, 6)}` },
      { kind: "EvmTransaction", badge: "EVM", summary: "EVM transaction (raw " },
    ];
    for (const c of cases) {
      const block = chain.find((b) => b.actions.some((e) => c.kind in e.action));
      await search(page, String(block.index));
      const row = panel(page).locator(".action-row").first();
      assert.equal(await row.locator(".badge").textContent(), c.badge, c.kind);
      const text = await row.textContent();
      assert.ok(text.startsWith(c.summary), `${c.kind}: ${text}`);
    }
  });

  test("EVM transaction view of a creation with a log, and its links", async () => {
    const receipt = (await node.get("/state")).evm.receipts[tx.create];
    await search(page, tx.create);
    const text = await panelText(page);
    for (const part of ["EVM Transaction", "Hash" + tx.create, "StatusSuccess",
      `Block#${receipt.block_index}`,
      "From" + receipt.from, "ToContract Creation", "Contract Created" + contract,
      "Gas Used" + receipt.gas_used, "Output" + receipt.output, "Logs (1)",
      contract + TOPIC + "data: " + shortOf(receipt.logs[0].data, 20)]) {
      assert.ok(text.includes(part), `${part} in ${text}`);
    }

    await panel(page).locator(".clickable", { hasText: "#" + receipt.block_index }).click();
    assert.ok((await panelText(page)).startsWith(`Block #${receipt.block_index}`));

    await search(page, tx.create);
    await panel(page).locator(".clickable", { hasText: receipt.from }).click();
    const from = await panelText(page);
    for (const part of ["Address", "Address" + receipt.from, "TypeEOA (wallet)", "Nonce3",
      "Transactions (3):", "Create"]) {
      assert.ok(from.includes(part), `${part} in ${from}`);
    }
    const rows = await panel(page).locator("tbody tr").allTextContents();
    assert.equal(rows.length, 3);
    const revertRow = rows.find((r) => r.startsWith(shortOf(tx.revert, 6)));
    assert.ok(revertRow.endsWith("CreateFail"), revertRow);

    await panel(page).locator("tbody tr", { hasText: shortOf(tx.revert, 6) }).click();
    const reverted = await panelText(page);
    for (const part of ["Hash" + tx.revert, "StatusFailed", "ToContract Creation",
      "Contract Created—",
      "Logs (0)", "No logs."]) {
      assert.ok(reverted.includes(part), `${part} in ${reverted}`);
    }
    assert.deepEqual(page.errors, []);
  });

  test("EVM transfer: the recipient's balance shown exactly, the contract as one", async () => {
    await search(page, tx.transfer);
    await panel(page).locator(".clickable", { hasText: RECIPIENT }).click();
    const recipient = await panelText(page);
    const parts = ["TypeEOA (wallet)", "Balance1.9999 VEXO", "Nonce0", "Transactions (1):", "OK"];
    for (const part of parts) {
      assert.ok(recipient.includes(part), `${part} in ${recipient}`);
    }
    await search(page, contract);
    const c = await panelText(page);
    assert.ok(c.includes("TypeContract"), c);
    assert.ok(c.includes("Balance0 VEXO"), c);
  });

  test("native ledger: grouped balances, a negative one with its sign, allowances", async () => {
    const cases = [
      { query: TREASURY, has: ["VEXO Balance1,234,617", "Native Chain Balance0",
        "Allowances given:",
        shortOf(SPENDER, 10) + "1,000"] },
      { query: NEGATIVE, has: ["VEXO Balance0", "Native Chain Balance-1,234,567"],
        hasNot: ["Allowances given:"] },
    ];
    for (const c of cases) {
      await search(page, c.query);
      const text = await panelText(page);
      for (const part of c.has) assert.ok(text.includes(part), `${part} in ${text}`);
      for (const part of c.hasNot || []) assert.ok(!text.includes(part), `${part} not in ${text}`);
      assert.ok(!text.includes("⚠️"), text);
    }
  });

  test("search: each kind of text and what it opens", async () => {
    const chain = await node.get("/chain");
    const tip = chain.length - 1;
    const NEVER = " (Also not a validly-shaped EVM address, so it never could.)";
    const faucetBlock = chain.find((b) => b.actions.some((e) => e.id === ids.faucet));
    const middle = chain[Math.floor(tip / 2)];
    const noBlock = (n) => `Not FoundCloseThere is no block #${n}.The newest block is #${tip}.`;
    const cases = [
      { query: "0", starts: "Block #0" },
      { query: `  ${tip}  `, starts: `Block #${tip}` },
      { query: String(tip + 1000), exactly: noBlock(tip + 1000) },
      { query: String(tip + 1), exactly: noBlock(tip + 1) },
      { query: "1".repeat(64), exactly: noBlock("1".repeat(64)) },
      { query: "   ", unchanged: true },
      { query: "0x" + tx.create.slice(2).toUpperCase(), starts: "EVM Transaction",
        has: ["Hash" + tx.create] },
      { query: tx.create.slice(2), starts: "EVM Transaction", has: ["Hash" + tx.create] },
      { query: "0x" + "f".repeat(64), notFound: true },
      { query: "f".repeat(64), notFound: true },
      // An action id as REST answers it and the block view shows it, with or without "0x",
      // opens its block with its row marked.
      { query: ids.faucet, starts: `Block #${faucetBlock.index}`, marked: shortOf(ids.faucet, 6) },
      { query: "0x" + ids.faucet, starts: `Block #${faucetBlock.index}`, marked: shortOf(ids.faucet, 6) },
      { query: ids.faucet.toUpperCase(), starts: `Block #${faucetBlock.index}` },
      // A block hash, as /chain writes it or with "0x".
      { query: middle.hash, starts: `Block #${middle.index}`, has: ["Hash" + middle.hash] },
      { query: "0x" + middle.hash, starts: `Block #${middle.index}`, has: ["Hash" + middle.hash] },
      { query: "0x" + RECIPIENT.slice(2).toUpperCase(), starts: "Address",
        has: ["Address" + RECIPIENT, "Balance1.9999 VEXO"] },
      { query: UNUSED_EVM, starts: "Address", hasNot: ["⚠️", NEVER],
        count: { "No balance in this ledger.": 2 } },
      { query: "0x" + "z".repeat(40), starts: "Address", has: [
        "⚠️ This string matches neither a valid EVM address (0x + 40 hex) nor a valid native " +
        "VEXO public key (64 hex, no 0x) -- if it holds a native-ledger balance below, no " +
        "private key can exist to spend it back out.",
        "No balance in this ledger." + NEVER] },
      { query: TREASURY, starts: "Address", has: ["Address" + TREASURY, "VEXO Balance"] },
      // Keys are stored as written, lower case: the upper-case text names nothing.
      { query: TREASURY.toUpperCase(), notFound: true },
      { query: "filler", notFound: true },
      { query: MARKUP_NAME, notFound: true },
    ];
    for (const [i, c] of cases.entries()) {
      // Start each case from a known panel so "nothing happens" can be seen.
      await search(page, "0");
      await search(page, c.query, { enter: i % 2 === 0 });
      const text = await panelText(page);
      const label = JSON.stringify(c.query);
      if (c.unchanged) assert.ok(text.startsWith("Block #0"), `${label}: ${text}`);
      if (c.starts) assert.ok(text.startsWith(c.starts), `${label}: ${text}`);
      if (c.exactly) assert.equal(text, c.exactly, label);
      if (c.marked) {
        const marked = await panel(page).locator(".action-row.match").allTextContents();
        assert.equal(marked.length, 1, label);
        assert.ok(marked[0].endsWith(c.marked), `${label}: ${marked}`);
      }
      if (c.notFound) {
        assert.ok(text.startsWith(notFound(c.query.trim())), `${label}: ${text}`);
        assert.equal(await panel(page).locator(".error").count(), 1);
      }
      for (const part of c.has || []) assert.ok(text.includes(part), `${label}: ${part}: ${text}`);
      for (const part of c.hasNot || []) assert.ok(!text.includes(part), `${label}: no ${part}`);
      for (const [part, n] of Object.entries(c.count || {})) {
        assert.equal(text.split(part).length - 1, n, `${label}: ${part} ${n} times in ${text}`);
      }
    }
    assert.equal(await panel(page).locator("i").count(), 0);
    assert.deepEqual(page.errors, []);
  });

  test("formatting of short texts and token units", async () => {
    const cases = [
      ["short", ["", undefined], "—"],
      ["short", [undefined], "—"],
      ["short", ["a".repeat(23)], "a".repeat(23)],
      ["short", ["aaaaaaaaaa" + "bbbb" + "cccccccccc"], "aaaaaaaaaa...cccccccccc"],
      ["short", ["0123456789abcdef", 6], "012345...abcdef"],
      ["fmtUnits", ["1500000000000000000"], "1.5"],
      ["fmtUnits", ["10000000000000000000"], "10"],
      ["fmtUnits", ["123456789000000000"], "0.1234"],
      ["fmtUnits", ["0"], "0"],
      ["fmtUnits", ["19999999999999999999"], "19.9999"],
      ["fmtUnits", ["12345", 2], "123.45"],
      ["fmtUnits", ["not a number"], "not a number"],
    ];
    for (const [fn, args, expected] of cases) {
      const got = await page.evaluate(([f, a]) => window[f](...a), [fn, args]);
      assert.equal(got, expected, `${fn}(${JSON.stringify(args)})`);
    }
  });

  test("action summaries of every kind", async () => {
    const acct = "0123456789abcdef0123";
    const signed = { pubkey: "", sig: "" };
    // [kind, fields, summary, badge]
    const cases = [
      ["PerpOpen", { trader: acct, side: "Short", size: 3, margin: 9 },
        "Perp open Short size 3 by 012345...ef0123", "native"],
      ["PerpOpen", { trader: "t", side: "Long", size: 1, margin: 1 },
        "Perp open Long size 1 by t", "native"],
      ["PerpClose", { trader: "t" }, "Perp close by t", "native"],
      ["PerpLiquidate", { trader: "t", liquidator: "l" }, "PerpLiquidate", "native"],
      ["PerpSetMarkPrice", { price: 5 }, "PerpSetMarkPrice", "native"],
      ["AmmAddLiquidity", { provider: "p", amount_a: 1, amount_b: 2 },
        "AMM add liquidity: 1/2 by p", "native"],
      ["AmmRemoveLiquidity", { provider: "p", lp_shares: 1 }, "AmmRemoveLiquidity", "native"],
      ["AmmSwap", { trader: "t", amount_in: 7, a_to_b: true, min_amount_out: 0 },
        "AMM swap 7 (A→B) by t", "native"],
      ["AmmSwap", { trader: "t", amount_in: 7, a_to_b: false, min_amount_out: 0 },
        "AMM swap 7 (B→A) by t", "native"],
      ["Erc20Transfer", { from: "a", to: "b", amount: 4, ...signed },
        "VEXO transfer 4 from a → b", "VEXO"],
      ["Erc20Burn", { from: "a", amount: 4, ...signed }, "VEXO burn 4 from a", "VEXO"],
      ["Erc20TransferFrom", { spender: "s", from: "a", to: "b", amount: 4, ...signed },
        "VEXO transferFrom a → b (4)", "VEXO"],
      ["BridgeToEvm", { from: "a", to_evm: "0x", amount: 4, ...signed }, "BridgeToEvm", "native"],
      ["ClobPlaceOrder", { trader: "t" }, "ClobPlaceOrder", "native"],
      ["ClobCancelOrder", { trader: "t" }, "ClobCancelOrder", "native"],
      ["EvmTransaction", { raw_tx: "0xf86c0a8502540be40082520894" },
        "EVM transaction (raw 0xf86c0a...82520894)", "EVM"],
    ];
    for (const [kind, fields, summary, badge] of cases) {
      const action = { [kind]: fields };
      const got = await page.evaluate((a) => [actionSummary(a), actionKind(a).textContent], action);
      assert.deepEqual(got, [summary, badge], JSON.stringify(action));
    }
  });

  test("unreadable /state: the chain is kept, the state and the drawing are not", async () => {
    const tipBefore = (await node.get("/chain")).length - 1;
    await page.route("**/state", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: "{oops" }));
    await page.evaluate(() => {
      window.__mutations = 0;
      const observer = new MutationObserver((m) => { window.__mutations += m.length; });
      for (const id of ["stats", "blocks-body"]) {
        observer.observe(document.getElementById(id),
          { childList: true, subtree: true, characterData: true });
      }
    });
    const fresh = "cd".repeat(32);
    const reply = await ok(node.post("/transfer", { from: "filler", to: fresh, amount: 77 }));
    const newTip = reply.finalized_index;
    assert.equal(newTip, tipBefore + 1);

    // The new block becomes reachable by search once a refresh has stored the chain.
    await page.click("#refresh-btn");
    await page.waitForFunction((t) => {
      document.getElementById("search").value = String(t);
      doSearch();
      return document.getElementById("detail-panel").textContent.startsWith("Block #" + t);
    }, newTip);
    // Later refreshes fail the same way; after two more, nothing of the page was redrawn.
    for (let i = 0; i < 2; i++) {
      const answered = page.waitForResponse((r) => r.url().endsWith("/state"));
      await page.click("#refresh-btn");
      await answered;
    }
    assert.equal(await page.evaluate(() => window.__mutations), 0);
    assert.equal(await page.isVisible("#offline"), true);
    assert.equal((await blockRows(page))[0][0], "#" + tipBefore);
    // The state object is the old one: the new account holds nothing yet, so nothing matches.
    await search(page, fresh);
    assert.equal(await panelText(page), notFound(fresh));

    await page.unroute("**/state");
    await page.click("#refresh-btn");
    await topRowIs(page, newTip);
    assert.equal(await page.isVisible("#offline"), false);
    await search(page, fresh);
    assert.ok((await panelText(page)).includes("Native Chain Balance77"), await panelText(page));
    assert.deepEqual(page.errors, []);
  });

  test("at 390 px wide the page does not scroll sideways and every table column shows", async () => {
    const narrow = await browser.open(node.url + "/explorer", {
      context: { ...BROWSER_CONTEXT, viewport: { width: 390, height: 844 } },
    });
    await topRowIs(narrow, (await node.get("/chain")).length - 1);
    const overflow = () => narrow.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      body: document.body.scrollWidth,
      view: document.documentElement.clientWidth,
    }));
    const views = [
      { name: "block table", open: async () => {} },
      { name: "address with transactions", open: () => search(narrow, sender.address.toLowerCase()) },
      { name: "EVM transaction", open: () => search(narrow, tx.create) },
    ];
    for (const v of views) {
      await v.open();
      const o = await overflow();
      assert.ok(o.page <= o.view && o.body <= o.view, `${v.name}: ${JSON.stringify(o)}`);
      // Every column of every table shows whole within its box: nothing is clipped.
      const boxes = await narrow.$$eval(".table-scroll", (bs) => bs.map((b) => {
        const box = b.getBoundingClientRect();
        const cells = [...b.querySelectorAll("td, th")].map((c) => c.getBoundingClientRect());
        return { scroll: b.scrollWidth, width: b.clientWidth,
                 outside: cells.filter((r) => r.right > box.right + 0.5 || r.left < box.left - 0.5).length };
      }));
      assert.ok(boxes.length >= 1, v.name);
      for (const b of boxes) {
        assert.ok(b.scroll <= b.width, `${v.name}: ${JSON.stringify(b)}`);
        assert.equal(b.outside, 0, `${v.name}: ${JSON.stringify(b)}`);
      }
    }
    // The hash column of the newest block shows the same short hash as at full width.
    const chain = await node.get("/chain");
    const firstRow = await narrow.$$eval("#blocks-body tr:first-child td", (tds) => tds.map((t) => t.textContent));
    assert.equal(firstRow[3], shortOf(chain[chain.length - 1].hash));
    assert.deepEqual(narrow.errors, []);
    await narrow.context().close();
  });

  test("an open view keeps the data it was drawn from while refreshes go on", async () => {
    const address = "0x" + "cc".repeat(20);
    await search(page, address);
    const shown = await panelText(page);
    assert.equal(shown.split("No balance in this ledger.").length - 1, 2, shown);
    const { finalized_index: tip } = await ok(node.post("/evm/faucet", { to: address }));
    await page.click("#refresh-btn");
    await topRowIs(page, tip);
    assert.equal(await panelText(page), shown);
    await search(page, address);
    assert.ok((await panelText(page)).includes("Balance10 VEXO"));
  });

  test("missing maps draw as empty; an empty chain shows its placeholder row", async () => {
    await page.route("**/chain", (route) => route.fulfill({ status: 200, body: "[]" }));
    await page.route("**/state", (route) => route.fulfill({ status: 200, body: "{}" }));
    await page.click("#refresh-btn");
    await page.waitForFunction(() =>
      document.querySelector("#blocks-body td")?.textContent === "No blocks yet.");
    assert.deepEqual(await stats(page), [
      ["0", "Block Height"],
      ["0", "Total Blocks"],
      ["0", "Native VEXO Supply"],
      ["0", "EVM VEXO Supply"],
      ["0", "EVM Transactions"],
    ]);
    await search(page, tx.create);
    assert.equal(await panelText(page), notFound(tx.create));
    await search(page, RECIPIENT);
    assert.equal((await panelText(page)).split("No balance in this ledger.").length - 1, 2);
    await page.unroute("**/chain");
    await page.unroute("**/state");
    assert.deepEqual(page.errors, []);
  });
});
