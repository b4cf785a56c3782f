// The wallet page in Chromium against a real node holding the test treasury key: keys made and
// kept in the browser, every action signed by the page and judged by the node.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const h = require("./support/harness.js");
const nacl = require(path.join(h.root, "node_modules/tweetnacl"));

const NO_KEY = "— (enter a valid 64-char hex private key)";
const NEED_KEY = "Enter or generate a 64-char hex private key first.";
const NEED_KEY_FAUCET = "Enter or generate a private key first so there is an address to fund.";
const BAD_DESTINATION = "Destination must be a 0x + 40 hex char EVM address.";
const EVM40 = "aB".repeat(20);
const blocked = (label) =>
  `Blocked: "${label}" is shaped like an EVM address, not a native VEXO key -- this would ` +
  "strand funds permanently. Use the 🌉 Bridge to EVM tab instead.";

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const pubOf = (seedHex) => hex(nacl.sign.keyPair.fromSeed(Buffer.from(seedHex, "hex")).publicKey);
function newKey() {
  const seed = hex(nacl.randomBytes(32));
  return { seed, pub: pubOf(seed) };
}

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

// A page that records every POST it sends and answers each passphrase request of the page's own
// passphrase panel from `answers` (the last answer repeats): a text is typed (twice where the
// panel asks for a confirmation), { pass, confirm } types two different texts, undefined says
// "Not now". `page.prompts` counts the requests answered.
async function openWallet({ answers = [], url = node.url } = {}) {
  const page = await browser.open(url + "/wallet");
  page.posts = [];
  page.prompts = 0;
  page.on("request", (r) => {
    if (r.method() === "POST") page.posts.push({ path: new URL(r.url()).pathname, body: r.postData() });
  });
  page.on("dialog", (d) => {
    page.errors.push("unexpected browser dialog: " + d.message());
    d.dismiss();
  });
  answerPassphrases(page, answers);
  return page;
}

async function answerPassphrases(page, answers) {
  try {
    for (;;) {
      await page.waitForSelector("#vault", { state: "visible", timeout: 0 });
      const answer = answers[Math.min(page.prompts, answers.length - 1)];
      page.prompts += 1;
      if (answer === undefined) {
        await page.click("#vault-cancel");
        continue;
      }
      const { pass, confirm } = typeof answer === "string" ? { pass: answer, confirm: answer } : answer;
      await page.fill("#vault-pass", pass);
      if (await page.isVisible("#vault-pass2")) await page.fill("#vault-pass2", confirm);
      await page.click("#vault-ok");
    }
  } catch (e) {
    // The page closed.
  }
}

const SUCCESS = (path, tail) => new RegExp(`^${path} → success \\(block #(\\d+)\\): ${tail}$`);
const shortKey = (k) => k.slice(0, 8) + "…" + k.slice(-8);

// Activity entries newest first, each as { text, ok } with the time stamp cut off.
function entries(page) {
  return page.$$eval("#log li:not(.empty)", (items) =>
    items.map((li) => ({
      text: li.textContent.slice(li.textContent.indexOf("  ") + 2),
      ok: li.classList.contains("ok"),
    })),
  );
}

async function waitEntries(page, n) {
  await page.waitForFunction((n) => document.querySelectorAll("#log li:not(.empty)").length >= n, n);
  return entries(page);
}

// Runs `act`, then gives the entry it logged.
async function logged(page, act) {
  const before = (await entries(page)).length;
  await act();
  return (await waitEntries(page, before + 1))[0];
}

const tab = (page, name) => page.click(`.tab:text-is("${name}")`);
const press = (page, label) => page.click(`button:text-is("${label}")`);

// Types a key and waits until the page has stored it (or given up storing it), passphrase
// requests answered, so its entries never land among a later action's.
async function setKey(page, key) {
  await page.fill("#privkey", key);
  await page.evaluate(() => storeChain);
}

async function waitText(page, selector, text) {
  await page.waitForFunction(
    ([s, t]) => document.querySelector(s).textContent === t,
    [selector, text],
  );
}

async function fund(pub) {
  const reply = await node.post("/vxm/faucet", { to: pub });
  assert.equal(reply.success, true, JSON.stringify(reply));
}

const vexoBalance = async (pub) => (await node.get("/state")).vexo.balances[pub] ?? 0;

test("the explorer link goes to the node that served the page", async () => {
  const page = await openWallet();
  assert.equal(await page.getAttribute("#explorer-link", "href"), node.url + "/explorer");
  await page.click("#explorer-link");
  await page.waitForURL(node.url + "/explorer");
  assert.equal(await page.title(), "VEXO Explorer");
  await page.context().close();
  // A copy opened from a file has no node of its own and names the public one.
  const file = await browser.open("file://" + path.join(h.root, "static/wallet.html"));
  assert.equal(await file.getAttribute("#explorer-link", "href"), "https://node.mirovane-chain.example/explorer");
  await file.context().close();
});

test("a generated key shows its address, and the faucet claim funds it on the node", async () => {
  const page = await openWallet();
  assert.equal(await page.title(), "VEXO Wallet");
  assert.equal(await page.textContent("#log"), "Nothing yet.");
  assert.equal(await page.textContent("#pubkey"), NO_KEY);
  assert.equal(
    await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
    "rgb(15, 17, 21)",
  );
  assert.equal(await page.textContent("#node"), new URL(node.url).host);

  await press(page, "Generate New Keypair");
  // The declined passphrase logs its own entry; let it land before the claim is watched.
  await page.evaluate(() => storeChain);
  const seed = await page.inputValue("#privkey");
  assert.match(seed, /^[0-9a-f]{64}$/);
  const pub = pubOf(seed);
  await waitText(page, "#pubkey", pub);
  assert.deepEqual((await waitEntries(page, 1)).find((e) => e.text === "Generated a new keypair."), {
    text: "Generated a new keypair.",
    ok: true,
  });

  const claim = await logged(page, () => press(page, "Claim 50 VEXO"));
  const m = SUCCESS("/vxm/faucet", `faucet claim of 50 VEXO to ${shortKey(pub)}`).exec(claim.text);
  assert.ok(m && claim.ok, claim.text);
  const block = (await node.get("/chain"))[Number(m[1])];
  assert.match(JSON.stringify(block.actions), new RegExp(pub));
  await waitText(page, "#balance", "50");
  assert.equal(await vexoBalance(pub), 50);
  assert.deepEqual(page.posts.at(-1), { path: "/vxm/faucet", body: JSON.stringify({ to: pub }) });

  const again = await logged(page, () => press(page, "Claim 50 VEXO"));
  assert.deepEqual(again, {
    text:
      "/vxm/faucet → The faucet gives each address 50 VEXO once an hour. Node said: " +
      "faucet already claimed for this address -- try again in 60 minutes",
    ok: false,
  });
  assert.deepEqual(page.errors, []);
});

test("a transfer signed by the page moves VEXO between two keys on the node", async () => {
  const a = newKey();
  const b = newKey();
  await fund(a.pub);
  const page = await openWallet();
  // Upper-case hex is the same key; the account is shown and sent in lower case.
  await setKey(page, a.seed.toUpperCase());
  await waitText(page, "#pubkey", a.pub);
  await waitText(page, "#balance", "50");

  await tab(page, "Transfer");
  await page.fill("#t_to", b.pub);
  await page.fill("#t_amount", "20");
  const entry = await logged(page, () => press(page, "Sign & Send Transfer"));
  const m = SUCCESS("/vxm/transfer", `transfer of 20 VEXO to ${shortKey(b.pub)}`).exec(entry.text);
  assert.ok(m && entry.ok, entry.text);
  assert.equal(await vexoBalance(a.pub), 30);
  assert.equal(await vexoBalance(b.pub), 20);
  await waitText(page, "#balance", "30");

  const body = JSON.parse(page.posts.at(-1).body);
  assert.deepEqual(Object.keys(body), ["from", "to", "amount", "pubkey", "sig"]);
  assert.deepEqual([body.from, body.to, body.amount, body.pubkey], [a.pub, b.pub, 20, a.pub]);
  assert.match(body.sig, /^[0-9a-f]{128}$/);
  assert.deepEqual(page.errors, []);
});

test("minting succeeds with the treasury key and fails with any other key", async () => {
  const to = newKey();
  const page = await openWallet();
  const supplyBefore = (await node.get("/state")).vexo.total_supply;

  await setKey(page, h.TEST_TREASURY_PRIVATE_KEY);
  await waitText(page, "#pubkey", h.TEST_TREASURY_PUBKEY);
  await tab(page, "Mint");
  await page.fill("#m_to", to.pub);
  await page.fill("#m_amount", "7");
  const ok = await logged(page, () => press(page, "Sign & Send Mint"));
  assert.match(ok.text, SUCCESS("/vxm/mint", `mint of 7 VEXO to ${shortKey(to.pub)}`));
  assert.equal(ok.ok, true);
  assert.equal(await vexoBalance(to.pub), 7);
  assert.equal((await node.get("/state")).vexo.total_supply, supplyBefore + 7);

  await setKey(page, newKey().seed);
  const refused = await logged(page, () => press(page, "Sign & Send Mint"));
  assert.deepEqual(refused, {
    text: "/vxm/mint → Only the treasury key can mint. Node said: only the VEXO treasury key may mint",
    ok: false,
  });
  assert.equal(await vexoBalance(to.pub), 7);

  // A balance past 2^53 is shown to the last digit, grouped for the locale.
  const rich = newKey();
  await setKey(page, h.TEST_TREASURY_PRIVATE_KEY);
  await page.fill("#m_to", rich.pub);
  await page.fill("#m_amount", "1152921504606846977");
  const big = await logged(page, () => press(page, "Sign & Send Mint"));
  assert.match(big.text, SUCCESS("/vxm/mint", `mint of 1152921504606846977 VEXO to ${shortKey(rich.pub)}`));
  await setKey(page, rich.seed);
  await waitText(page, "#balance", "1,152,921,504,606,846,977");
  assert.deepEqual(page.errors, []);
});

test("the other signed actions verify on the node: approve, transfer-from, burn, bridge", async () => {
  const owner = newKey();
  const spender = newKey();
  const dest = newKey();
  await fund(owner.pub);
  const page = await openWallet();
  const evmAddress = "0x" + "Ab12".repeat(10);

  const steps = [
    { key: owner, tab: "Approve", fill: { a_spender: spender.pub, a_amount: "15" }, button: "Sign & Send Approve", path: "/vxm/approve",
      said: `approval for ${shortKey(spender.pub)} to spend 15 VEXO` },
    { key: spender, tab: "TransferFrom", fill: { tf_from: owner.pub, tf_to: dest.pub, tf_amount: "10" }, button: "Sign & Send TransferFrom", path: "/vxm/transfer-from",
      said: `transferFrom of 10 VEXO from ${shortKey(owner.pub)} to ${shortKey(dest.pub)}` },
    { key: owner, tab: "Burn", fill: { b_amount: "4" }, button: "Sign & Send Burn", path: "/vxm/burn", said: "burn of 4 VEXO from your account" },
    { key: owner, tab: "🌉 Bridge to EVM", fill: { br_to: evmAddress, br_amount: "6" }, button: "Sign & Bridge to EVM", path: "/vxm/bridge-to-evm",
      said: `bridge of 6 VEXO to EVM address ${evmAddress}` },
  ];
  for (const s of steps) {
    await setKey(page, s.key.seed);
    await tab(page, s.tab);
    for (const [id, value] of Object.entries(s.fill)) await page.fill("#" + id, value);
    const entry = await logged(page, () => press(page, s.button));
    const m = SUCCESS(s.path, s.said).exec(entry.text);
    assert.ok(m && entry.ok, `${s.path}: ${entry.text}`);
    // The block named holds the action.
    const block = (await node.get("/chain"))[Number(m[1])];
    assert.match(JSON.stringify(block.actions), new RegExp(s.key.pub));
  }

  const state = await node.get("/state");
  assert.equal(state.vexo.balances[owner.pub], 50 - 10 - 4 - 6);
  assert.equal(state.vexo.balances[dest.pub], 10);
  assert.equal(state.vexo.allowances[owner.pub][spender.pub], 5);
  assert.ok(state.evm.accounts[evmAddress.toLowerCase()], "bridged value reaches the EVM side");
  // The destination is sent as typed, mixed case and all.
  assert.equal(JSON.parse(page.posts.at(-1).body).to_evm, evmAddress);
  assert.deepEqual(page.errors, []);
});

test("recipients shaped like EVM addresses and bad bridge destinations are stopped before signing", async () => {
  const page = await openWallet();
  await setKey(page, newKey().seed);
  const valid = newKey().pub;
  const cases = [
    { tab: "Transfer", fill: { t_to: "0x" + EVM40 }, button: "Sign & Send Transfer", message: blocked("To") },
    { tab: "Transfer", fill: { t_to: EVM40 }, button: "Sign & Send Transfer", message: blocked("To") },
    { tab: "Approve", fill: { a_spender: "0x" + EVM40 }, button: "Sign & Send Approve", message: blocked("Spender") },
    // The node tests only `to` of a transfer-from; the page guards the owner field too.
    { tab: "TransferFrom", fill: { tf_from: EVM40, tf_to: valid }, button: "Sign & Send TransferFrom", message: blocked("From") },
    { tab: "TransferFrom", fill: { tf_from: valid, tf_to: "0x" + EVM40 }, button: "Sign & Send TransferFrom", message: blocked("To") },
    { tab: "Mint", fill: { m_to: " 0x" + EVM40 + " " }, button: "Sign & Send Mint", message: blocked("To") },
    { tab: "🌉 Bridge to EVM", fill: { br_to: EVM40 }, button: "Sign & Bridge to EVM", message: BAD_DESTINATION },
    { tab: "🌉 Bridge to EVM", fill: { br_to: "0X" + EVM40 }, button: "Sign & Bridge to EVM", message: BAD_DESTINATION },
    { tab: "🌉 Bridge to EVM", fill: { br_to: "0x" + EVM40 + "0" }, button: "Sign & Bridge to EVM", message: BAD_DESTINATION },
  ];
  for (const c of cases) {
    await tab(page, c.tab);
    for (const [id, value] of Object.entries(c.fill)) await page.fill("#" + id, value);
    const entry = await logged(page, () => press(page, c.button));
    assert.deepEqual(entry, { text: c.message, ok: false }, JSON.stringify(c.fill));
  }
  assert.deepEqual(page.posts, []);

  // "0X" is no EVM prefix to the guard, so this one is signed and sent.
  await tab(page, "Transfer");
  await page.fill("#t_to", "0X" + EVM40);
  await page.fill("#t_amount", "1");
  const sent = await logged(page, () => press(page, "Sign & Send Transfer"));
  assert.deepEqual(sent, {
    text: "/vxm/transfer → Not enough VEXO in this account. Node said: insufficient spendable VEXO balance",
    ok: false,
  });
  assert.equal(page.posts.length, 1);
  assert.deepEqual(page.errors, []);
});

test("without a usable key every action asks for one and nothing is sent", async () => {
  const page = await openWallet();
  const actions = [
    { tab: "Faucet", button: "Claim 50 VEXO", message: NEED_KEY_FAUCET },
    { tab: "Transfer", button: "Sign & Send Transfer", message: NEED_KEY },
    { tab: "Approve", button: "Sign & Send Approve", message: NEED_KEY },
    { tab: "TransferFrom", button: "Sign & Send TransferFrom", message: NEED_KEY },
    { tab: "Mint", button: "Sign & Send Mint", message: NEED_KEY },
    { tab: "Burn", button: "Sign & Send Burn", message: NEED_KEY },
    { tab: "🌉 Bridge to EVM", button: "Sign & Bridge to EVM", message: NEED_KEY },
  ];
  const seed = newKey().seed;
  for (const key of ["", seed.slice(1), seed + "a", "   "]) {
    await setKey(page, key);
    await waitText(page, "#pubkey", NO_KEY);
    assert.equal(await page.textContent("#balance"), "0");
    for (const a of actions) {
      await tab(page, a.tab);
      const entry = await logged(page, () => press(page, a.button));
      assert.deepEqual(entry, { text: a.message, ok: false }, `${a.button} with key "${key}"`);
    }
  }
  assert.deepEqual(page.posts, []);
  assert.deepEqual(page.errors, []);
});

test("only 64 hex digits, with or without 0x, make a key; anything else is refused", async () => {
  const page = await openWallet();
  const k = newKey();
  const accepted = [
    { key: k.seed, pub: k.pub },
    { key: "0x" + k.seed, pub: k.pub },
    { key: "  " + k.seed.toUpperCase() + " ", pub: k.pub },
    { key: "Ff".repeat(32), pub: pubOf("ff".repeat(32)) },
  ];
  for (const c of accepted) {
    await setKey(page, c.key);
    await waitText(page, "#pubkey", c.pub);
  }
  // These once read as the all-zero seed, whose key anyone can spend from.
  const zeroSeedPub = pubOf("00".repeat(32));
  const refused = ["z".repeat(64), "g".repeat(64), "0x" + "0".repeat(62), "zz".repeat(32), "0z".repeat(32),
    "1z".repeat(32), "0x" + "g".repeat(64), "0X" + k.seed, k.seed.slice(0, 63) + " "];
  const actions = [
    { tab: "Faucet", button: "Claim 50 VEXO", message: NEED_KEY_FAUCET },
    { tab: "Transfer", button: "Sign & Send Transfer", message: NEED_KEY },
    { tab: "Burn", button: "Sign & Send Burn", message: NEED_KEY },
  ];
  await tab(page, "Transfer");
  await page.fill("#t_to", newKey().pub);
  await page.fill("#t_amount", "1");
  await tab(page, "Burn");
  await page.fill("#b_amount", "1");
  for (const key of refused) {
    await setKey(page, key);
    await waitText(page, "#pubkey", NO_KEY);
    assert.equal(await page.textContent("#balance"), "0", key);
    for (const a of actions) {
      await tab(page, a.tab);
      const entry = await logged(page, () => press(page, a.button));
      assert.deepEqual(entry, { text: a.message, ok: false }, `${a.button} with key "${key}"`);
    }
  }
  assert.deepEqual(page.posts, []);
  assert.ok(!(await page.textContent("body")).includes(zeroSeedPub));
  assert.deepEqual(page.errors, []);
});

test("amounts must be whole decimal numbers; anything else is refused before sending", async () => {
  const k = newKey();
  await fund(k.pub);
  const page = await openWallet();
  await setKey(page, k.seed);
  await tab(page, "Burn");
  const refused = ["", "1e3", "1.5", "-2", "1e-3", "0.0"];
  for (const field of refused) {
    await page.fill("#b_amount", field);
    const entry = await logged(page, () => press(page, "Sign & Send Burn"));
    assert.equal(entry.ok, false, field);
    assert.match(entry.text, /^Amount must be a whole number of VEXO, digits only/, field);
  }
  assert.deepEqual(page.posts, []);

  const sent = [
    { field: "1", amount: "1", reply: SUCCESS("/vxm/burn", "burn of 1 VEXO from your account") },
    // Past 2^53 the typed digits are kept, not rounded to a nearby double.
    { field: "9007199254740993", amount: "9007199254740993",
      reply: /^\/vxm\/burn → Not enough VEXO in this account\. Node said: insufficient spendable VEXO balance to burn$/ },
    // Past u64 the node's reader refuses; its text stays, after a plain explanation.
    { field: "18446744073709551616", amount: "18446744073709551616",
      reply: /^\/vxm\/burn → The amount is not a whole number the node accepts \(0 to 18446744073709551615\)\. Node said: .+/ },
  ];
  for (const c of sent) {
    await page.fill("#b_amount", c.field);
    const entry = await logged(page, () => press(page, "Sign & Send Burn"));
    assert.match(entry.text, c.reply, c.field);
    const body = page.posts.at(-1).body;
    assert.match(body, new RegExp(`"amount":${c.amount},`), c.field);
    const sig = Buffer.from(body.match(/"sig":"([0-9a-f]+)"/)[1], "hex");
    const message = Buffer.from(`vexo_burn:${k.pub}:${c.amount}`);
    assert.ok(nacl.sign.detached.verify(message, sig, Buffer.from(k.pub, "hex")), c.field);
  }
  assert.equal(await vexoBalance(k.pub), 49);
  assert.deepEqual(page.errors, []);
});

test("the warning under the transfer recipient follows what it holds", async () => {
  const page = await openWallet();
  await tab(page, "Transfer");
  const cases = [
    { to: "0x" + EVM40, shown: true },
    { to: "0x" + EVM40 + "1", shown: false },
    { to: EVM40, shown: true },
    { to: "  " + EVM40 + " ", shown: true },
    { to: "0X" + EVM40, shown: false },
    { to: newKey().pub, shown: false },
    { to: "", shown: false },
  ];
  for (const c of cases) {
    await page.fill("#t_to", c.to);
    assert.equal(await page.isVisible("#t_to_warn"), c.shown, JSON.stringify(c.to));
  }
  await page.fill("#t_to", EVM40);
  assert.match(await page.textContent("#t_to_warn"), /^⚠️ This looks like an EVM address/);
  assert.equal(
    await page.$eval("#t_to_warn", (e) => getComputedStyle(e).color),
    "rgb(255, 92, 92)",
  );
  assert.deepEqual(page.errors, []);
});

const stored = (page) => page.evaluate(() => localStorage.getItem("vexo_privkey"));

// Waits until the stored value passes `test(value, arg)`, which runs in the page.
async function waitStored(page, test, arg = null) {
  await page.waitForFunction(
    ([source, arg]) => eval(source)(localStorage.getItem("vexo_privkey"), arg),
    [String(test), arg],
  );
  return stored(page);
}

test("the remembered key is stored encrypted and comes back with its passphrase", async () => {
  const page = await openWallet({ answers: ["pass"] });
  await press(page, "Generate New Keypair");
  const first = await page.inputValue("#privkey");
  const sealed = await waitStored(page, (v) => v !== null);
  assert.ok(!sealed.toLowerCase().includes(first), "key text stored in clear");
  const form = JSON.parse(sealed);
  for (const k of ["salt", "iv", "ct"]) assert.equal(typeof form[k], "string", k);
  assert.equal(page.prompts, 1);

  // A later key in the same visit is stored without asking again.
  const second = newKey();
  await setKey(page, second.seed);
  await waitStored(page, (v, old) => v !== null && v !== old, sealed);
  assert.equal(page.prompts, 1);

  await page.reload();
  await waitText(page, "#pubkey", second.pub);
  assert.equal(await page.inputValue("#privkey"), second.seed);
  assert.equal(page.prompts, 2);
  assert.ok(!(await stored(page)).includes(second.seed));
  assert.deepEqual(page.errors, []);
});

const NOT_REMEMBERED =
  "This key is NOT remembered: the locked key stays stored in this browser. Copy this key " +
  "somewhere safe before leaving the page, or Forget the locked key first.";

test("a wrong passphrase leaves the stored key locked and untouched", async () => {
  // The third request asks whether a new key replaces the locked one: "Not now".
  const page = await openWallet({ answers: ["right", "wrong", undefined] });
  const k = newKey();
  await setKey(page, k.seed);
  const sealed = await waitStored(page, (v) => v !== null);

  await page.reload();
  const [entry] = await waitEntries(page, 1);
  assert.equal(entry.ok, false);
  assert.match(entry.text, /^Could not unlock the remembered key/);
  assert.equal(await page.inputValue("#privkey"), "");
  assert.equal(await page.textContent("#pubkey"), NO_KEY);
  // A key typed while locked does not overwrite the one that could not be opened, and the page
  // says that the new one is not kept.
  const warning = await logged(page, () => setKey(page, newKey().seed));
  assert.deepEqual(warning, { text: NOT_REMEMBERED, ok: false });
  assert.equal(await stored(page), sealed);
  assert.equal(page.prompts, 3);
  assert.deepEqual(page.errors, []);
});

test("a key generated while the remembered one is locked is kept once the replacement is confirmed", async () => {
  const cases = [
    // Unlock declined, then the replacement confirmed under a new passphrase.
    { answers: ["old", undefined, "new", "new"], replaced: true },
    // A wrong passphrase, then the replacement confirmed.
    { answers: ["old", "wrong", "new", "new"], replaced: true },
    // Unlock declined, replacement declined: the old key stays and the page says so.
    { answers: ["old", undefined, undefined, "old"], replaced: false },
  ];
  for (const c of cases) {
    const page = await openWallet({ answers: c.answers });
    const old = newKey();
    await setKey(page, old.seed);
    const sealed = await waitStored(page, (v) => v !== null);
    await page.reload();
    await waitEntries(page, 1);

    await press(page, "Generate New Keypair");
    await page.evaluate(() => storeChain);
    const made = await page.inputValue("#privkey");
    const all = await entries(page);
    if (c.replaced) {
      assert.ok(all.some((e) => e.text === "The new key replaces the locked one in this browser."), JSON.stringify(all));
      assert.notEqual(await stored(page), sealed);
    } else {
      assert.ok(all.some((e) => e.text === NOT_REMEMBERED && !e.ok), JSON.stringify(all));
      assert.equal(await stored(page), sealed);
    }
    await page.reload();
    await waitText(page, "#pubkey", c.replaced ? pubOf(made) : old.pub);
    assert.equal(page.prompts, 4, JSON.stringify(c));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test("a new passphrase is typed twice; a mismatch asks again", async () => {
  const page = await openWallet({ answers: [{ pass: "one", confirm: "0ne" }, "one", "one"] });
  const k = newKey();
  await setKey(page, k.seed);
  const sealed = await waitStored(page, (v) => v !== null);
  assert.equal(page.prompts, 2);
  assert.ok(!sealed.includes(k.seed));
  // After a reload the stored key opens with that passphrase, asked once without a confirmation.
  await page.reload();
  await waitText(page, "#pubkey", k.pub);
  assert.equal(page.prompts, 3);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a key stored in plain form never stays in plain form", async () => {
  const cases = [
    { name: "passphrase declined", answers: [undefined], key: newKey(), removed: true },
    { name: "passphrase given", answers: ["pass"], key: newKey(), removed: false },
    { name: "not a usable key", answers: ["pass"], key: { seed: "z".repeat(64), pub: null }, removed: true },
  ];
  for (const c of cases) {
    const page = await openWallet({ answers: c.answers });
    await page.evaluate((seed) => localStorage.setItem("vexo_privkey", seed), c.key.seed);
    await page.reload();
    if (c.key.pub) await waitText(page, "#pubkey", c.key.pub);
    const value = await waitStored(page, (v, seed) => v === null || !v.includes(seed), c.key.seed);
    if (c.removed) {
      assert.equal(value, null, c.name);
      const [entry] = await waitEntries(page, 1);
      assert.match(entry.text, /^The key stored in plain form was removed from this browser/, c.name);
    } else {
      assert.ok(value.startsWith("{") && !value.includes(c.key.seed), c.name);
    }
    // Nothing in the browser's storage holds the key text.
    const all = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.ok(!all.includes(c.key.seed), c.name);
    assert.deepEqual(page.errors, [], c.name);
    await page.context().close();
  }
});

test("a key stored in plain form is read and then replaced by the encrypted form", async () => {
  const k = newKey();
  const page = await openWallet({ answers: ["pass"] });
  await page.evaluate((seed) => localStorage.setItem("vexo_privkey", seed), k.seed);
  await page.reload();
  await waitText(page, "#pubkey", k.pub);
  assert.equal(await page.inputValue("#privkey"), k.seed);
  const sealed = await waitStored(page, (v) => v !== null && v.startsWith("{"));
  assert.ok(!sealed.includes(k.seed));
  assert.equal(page.prompts, 1);

  await page.reload();
  await waitText(page, "#pubkey", k.pub);
  assert.deepEqual(page.errors, []);
});

test("Forget clears the key from the field and the browser", async () => {
  const page = await openWallet({ answers: ["pass"] });
  const k = newKey();
  await setKey(page, k.seed);
  await waitStored(page, (v) => v !== null);

  await press(page, "Forget (clear from browser)");
  assert.equal(await page.inputValue("#privkey"), "");
  await waitText(page, "#pubkey", NO_KEY);
  assert.equal(await stored(page), null);

  const prompts = page.prompts;
  await page.reload();
  await waitText(page, "#pubkey", NO_KEY);
  assert.equal(await page.inputValue("#privkey"), "");
  assert.equal(page.prompts, prompts);
  assert.deepEqual(page.errors, []);
});

test("a reply that is not JSON logs nothing; a request that fails is logged", async () => {
  const page = await openWallet();
  await setKey(page, newKey().seed);
  await page.route("**/vxm/faucet", (r) => r.fulfill({ status: 200, body: "not json" }));
  await Promise.all([page.waitForResponse("**/vxm/faucet"), press(page, "Claim 50 VEXO")]);
  await page.unroute("**/vxm/faucet");
  await page.route("**/vxm/faucet", (r) => r.abort());
  const entry = await logged(page, () => press(page, "Claim 50 VEXO"));
  assert.equal(entry.ok, false);
  assert.match(entry.text, /^\/vxm\/faucet → request failed: /);
  // The first reply left no entry of its own.
  const faucetEntries = (await entries(page)).filter((e) => e.text.startsWith("/vxm/faucet"));
  assert.equal(faucetEntries.length, 1);
  assert.deepEqual(page.errors, []);
});

test("an unreachable state view leaves the shown numbers as they were", async () => {
  const k = newKey();
  await fund(k.pub);
  const page = await openWallet();
  await setKey(page, k.seed);
  await waitText(page, "#balance", "50");
  const supply = await page.textContent("#supply");
  const cases = [
    (r) => r.abort(),
    (r) => r.fulfill({ status: 200, body: "{" }),
    (r) => r.fulfill({ status: 200, body: "{}" }),
  ];
  for (const answer of cases) {
    await page.route("**/state", answer);
    // The page's own refresh, awaited until its reply is handled.
    await page.evaluate(() => refreshState());
    assert.equal(await page.textContent("#balance"), "50");
    assert.equal(await page.textContent("#supply"), supply);
    await page.unroute("**/state");
  }
  assert.deepEqual(page.errors, []);
});

test("a double click sends one request", async () => {
  const k = newKey();
  await fund(k.pub);
  const page = await openWallet();
  await setKey(page, k.seed);
  await tab(page, "Burn");
  await page.fill("#b_amount", "1");
  const burn = page.locator('button:text-is("Sign & Send Burn")');
  await burn.dblclick();
  await waitEntries(page, 1);
  await page.waitForFunction(() => !document.querySelector("#form-burn button").disabled);
  assert.equal(page.posts.filter((p) => p.path === "/vxm/burn").length, 1);
  assert.equal(await vexoBalance(k.pub), 49);
  assert.deepEqual(page.errors, []);
});

test("a node that stops shows a notice until a refresh succeeds again", async () => {
  const own = await h.startNode();
  const page = await openWallet({ url: own.url });
  const k = newKey();
  await setKey(page, k.seed);
  await page.waitForFunction(() => document.querySelector("#supply").textContent !== "—");
  assert.equal(await page.isVisible("#offline"), false);
  const stateText = await (await fetch(own.url + "/state")).text();
  await own.stop();
  // The 5-second timer finds out by itself.
  await page.waitForSelector("#offline", { state: "visible", timeout: 30000 });
  assert.match(await page.textContent("#offline"), /node not reachable/);
  // Still down: the Refresh button keeps it up.
  await page.click('button:text-is("Refresh")');
  assert.equal(await page.isVisible("#offline"), true);
  // A refresh that succeeds takes it away.
  await page.route("**/state", (r) => r.fulfill({ status: 200, body: stateText }));
  await page.click('button:text-is("Refresh")');
  await page.waitForSelector("#offline", { state: "hidden" });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
