// The light-client page against a real node: balance proofs verified in the browser, and answers
// altered on their way to the page caught with the page's own texts.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const path = require("node:path");
const h = require("./support/harness.js");

const VEXO_ACCOUNT = crypto.randomBytes(32).toString("hex");
const EVM_A = "0x" + "ab12".repeat(10);
const EVM_B = "0x" + "cd34".repeat(10);

const TEXT = {
  ok: "Verified independently in this browser -- not just trusting the server.",
  notFound:
    "No recorded balance for this account on this node. Not a cryptographic proof of zero -- just nothing on file.",
  genesis:
    "Verification FAILED: genesis block does not match this page's trusted hash -- refusing to trust this chain",
  claimed:
    "Verification FAILED: the proof's claimed block does not match the verified header chain -- rejecting",
  merkle:
    "Verification FAILED: Merkle proof did NOT verify against the state_root -- this balance claim is not trustworthy",
};

let node;
let browser;

before(async () => {
  node = await h.startNode({ env: { VEXO_TREASURY_PRIVATE_KEY: h.TEST_TREASURY_PRIVATE_KEY } });
  // One block each: the chain is genesis and three blocks.
  for (const [route, to] of [
    ["/vxm/faucet", VEXO_ACCOUNT],
    ["/evm/faucet", EVM_A],
    ["/evm/faucet", EVM_B],
  ]) {
    const reply = await node.post(route, { to });
    assert.equal(reply.success, true, JSON.stringify(reply));
  }
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (node) await node.stop();
});

async function openPage(init) {
  const page = await browser.open(node.url + "/light-client");
  if (init) {
    await init(page);
    await page.reload();
  }
  return page;
}

// Fills the form, clicks, and waits until the run has ended (a final class and the button back).
// An `endpoint` of null keeps the field as the page filled it.
async function verify(page, { kind = "vexo", account, endpoint = node.url }) {
  if (endpoint !== null) await page.fill("#endpoint", endpoint);
  await page.check(`input[name="kind"][value="${kind}"]`);
  await page.fill("#account", account);
  await page.evaluate(() => {
    const s = document.getElementById("status");
    s.hidden = true;
    s.className = "";
    s.textContent = "";
  });
  await page.click("#go");
  await page.waitForFunction(() => {
    const s = document.getElementById("status");
    return !s.hidden && ["ok", "err", "warn"].includes(s.className) &&
      !document.getElementById("go").disabled;
  });
  return page.evaluate(() => ({
    cls: document.getElementById("status").className,
    text: document.getElementById("status").textContent,
    steps: [...document.getElementById("steps").children].map((e) => e.textContent),
  }));
}

function okText(balanceLine, proof) {
  return `${TEXT.ok}\n\nBalance: ${balanceLine}\n` +
    `Block: #${proof.block_index} (${proof.block_hash.slice(0, 16)}...)`;
}

// The block-hash preimage, written here independently of the page to build altered chains.
function headerHash(hd) {
  let p = `{"actions_hash":"${hd.actions_hash}","index":${hd.index},"prev_hash":"${hd.prev_hash}"`;
  if (hd.proposer != null) p += `,"proposer":"${hd.proposer}"`;
  if (hd.state_root != null) p += `,"state_root":"${hd.state_root}"`;
  p += `,"timestamp":${hd.timestamp}}`;
  return crypto.createHash("sha256").update(p).digest("hex");
}

// Rehashes every header from `from` on and relinks the ones after it, as a lying node would.
function rehashFrom(headers, from) {
  for (let i = from; i < headers.length; i++) {
    if (i > from) headers[i].prev_hash = headers[i - 1].hash;
    headers[i].hash = headerHash(headers[i]);
  }
  return headers;
}

function flipHexDigit(hex, at = 5) {
  return hex.slice(0, at) + (hex[at] === "0" ? "1" : "0") + hex.slice(at + 1);
}

test("the page's trusted genesis hash is the node's genesis block hash", async () => {
  const page = await openPage();
  const chain = await node.get("/chain");
  assert.equal(await page.evaluate(() => TRUSTED_GENESIS_HASH), chain[0].hash);
  assert.equal(await page.title(), "VEXO Light Client");
  assert.equal(
    await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
    "rgb(15, 17, 21)",
  );
  assert.deepEqual(page.errors, []);
});

test("a funded VEXO account verifies with every step logged", async () => {
  const page = await openPage();
  const proof = await node.get(`/light/proof/vexo/${VEXO_ACCOUNT}`);
  assert.equal(proof.balance, "50");
  const headers = await node.get("/light/headers");
  // A trailing "/" on the endpoint is dropped.
  const r = await verify(page, { account: `  ${VEXO_ACCOUNT} `, endpoint: node.url + "/" });
  assert.equal(r.cls, "ok");
  assert.equal(r.text, okText("50 VEXO (native)", proof));
  assert.deepEqual(r.steps, [
    `· Node reports balance 50 at block #${proof.block_index}.`,
    `· Verified ${headers.length} header(s), hash-linked back to trusted genesis.`,
    `· Block #${proof.block_index}'s state_root confirmed present in the verified header chain.`,
    "· Merkle proof verified against the block's committed state_root.",
  ]);
  assert.deepEqual(page.errors, []);
});

test("the endpoint is the node that served the page, so the check passes as the page opens", async () => {
  const page = await openPage();
  assert.equal(await page.inputValue("#endpoint"), node.url);
  const proof = await node.get(`/light/proof/vexo/${VEXO_ACCOUNT}`);
  const r = await verify(page, { account: VEXO_ACCOUNT, endpoint: null });
  assert.equal(r.text, okText("50 VEXO (native)", proof));
  // A copy opened from a file has no node of its own and names the public one.
  const file = await browser.open("file://" + path.join(h.root, "static/light-client.html"));
  assert.equal(await file.inputValue("#endpoint"), "https://node.mirovane-chain.example");
});

test("an account the node has no entry for is a warning, not a proof", async () => {
  const page = await openPage();
  for (const [kind, account] of [
    ["vexo", crypto.randomBytes(32).toString("hex")],
    ["evm", "0x" + "77".repeat(20)],
  ]) {
    const r = await verify(page, { kind, account });
    assert.deepEqual([r.cls, r.text, r.steps], ["warn", TEXT.notFound, []], kind);
  }
  assert.deepEqual(page.errors, []);
});

test("an EVM balance verifies on the same leaf however the address is typed", async () => {
  const page = await openPage();
  const proof = await node.get(`/light/proof/evm/${EVM_A}`);
  assert.equal(proof.balance, "10000000000000000000");
  const hex = EVM_A.slice(2);
  for (const typed of [EVM_A, "0x" + hex.toUpperCase(), hex, "0x0x" + hex]) {
    const r = await verify(page, { kind: "evm", account: typed });
    assert.equal(r.cls, "ok", `${typed}: ${r.text}`);
    assert.equal(
      r.text,
      okText("10 VEXO (EVM) -- exact wei: 10000000000000000000", proof),
      typed,
    );
  }
  // A capital X is no prefix: the node refuses the address and the page passes its text on.
  const r = await verify(page, { kind: "evm", account: "0X" + hex });
  assert.deepEqual([r.cls, r.text], ["err", "Verification FAILED: invalid EVM address"]);
  assert.deepEqual(page.errors, []);
});

test("empty inputs are refused before anything is fetched", async () => {
  const page = await openPage();
  let requests = 0;
  page.on("request", (req) => {
    if (req.url().includes("/light/")) requests++;
  });
  const cases = [
    { account: "", endpoint: node.url, text: "Enter a pubkey or address first." },
    { account: "   ", endpoint: "", text: "Enter a pubkey or address first." },
    { account: VEXO_ACCOUNT, endpoint: "  ", text: "Enter a node endpoint first." },
  ];
  for (const c of cases) {
    const r = await verify(page, c);
    assert.deepEqual([r.cls, r.text], ["err", c.text], JSON.stringify(c));
  }
  assert.equal(requests, 0);
  assert.deepEqual(page.errors, []);
});

test("answers altered on their way to the page are caught", async () => {
  const realHeaders = await node.get("/light/headers");
  const realVexo = await node.get(`/light/proof/vexo/${VEXO_ACCOUNT}`);
  const realEvmA = await node.get(`/light/proof/evm/${EVM_A}`);
  const realEvmB = await node.get(`/light/proof/evm/${EVM_B}`);
  assert.ok(realHeaders.length >= 4 && realVexo.proof.length >= 1);
  const tip = realVexo.block_index;
  const copy = (v) => structuredClone(v);

  const cases = [
    {
      name: "a header field changed",
      headers: (hs) => ((hs[2].timestamp += 1), hs),
      text: "Verification FAILED: header #2: stored hash does not match its own content",
      steps: 1,
    },
    {
      name: "a state root changed in a middle header",
      headers: (hs) => ((hs[1].state_root = flipHexDigit(hs[1].state_root)), hs),
      text: "Verification FAILED: header #1: stored hash does not match its own content",
      steps: 1,
    },
    {
      name: "a block missing from the list",
      headers: (hs) => (hs.splice(1, 1), hs),
      text: "Verification FAILED: header #2 does not link to the previous header",
      steps: 1,
    },
    {
      name: "another genesis block, the whole chain rehashed on it",
      headers: (hs) => ((hs[0].timestamp = 1), rehashFrom(hs, 0)),
      text: TEXT.genesis,
      steps: 1,
    },
    {
      name: "the genesis stored hash written in upper case",
      headers: (hs) => ((hs[0].hash = hs[0].hash.toUpperCase()), hs),
      text: TEXT.genesis,
      steps: 1,
    },
    {
      name: "no headers",
      headers: () => [],
      text: "Verification FAILED: node returned no headers",
      steps: 1,
    },
    {
      name: "a proof sibling changed",
      proof: (p) => ((p.proof[0].sibling = flipHexDigit(p.proof[0].sibling)), p),
      text: TEXT.merkle,
      steps: 3,
    },
    {
      // The first EVM leaf's sibling is its neighbour, not itself, so the side matters.
      name: "a proof sibling on the wrong side",
      evm: true,
      proof: (p) => ((p.proof[0].sibling_is_left = !p.proof[0].sibling_is_left), p),
      text: TEXT.merkle,
      steps: 3,
    },
    {
      name: "a proof sibling that is no hash",
      proof: (p) => ((p.proof[0].sibling = "zz" + p.proof[0].sibling.slice(2)), p),
      text: TEXT.merkle,
      steps: 3,
    },
    {
      name: "the balance raised by one",
      proof: (p) => ((p.balance = String(BigInt(p.balance) + 1n)), p),
      text: TEXT.merkle,
      steps: 3,
    },
    {
      // Its low 8 bytes are the real balance: only a range check catches it.
      name: "the balance raised by 2^64",
      proof: (p) => ((p.balance = String(BigInt(p.balance) + (1n << 64n))), p),
      text: TEXT.merkle,
      steps: 3,
    },
    {
      name: "the balance with a leading zero",
      proof: (p) => ((p.balance = "0" + p.balance), p),
      text: TEXT.merkle,
      steps: 3,
    },
    {
      name: "the claimed block hash changed",
      proof: (p) => ((p.block_hash = flipHexDigit(p.block_hash)), p),
      text: TEXT.claimed,
      steps: 2,
    },
    {
      name: "the claimed block beyond the tip",
      proof: (p) => ((p.block_index = tip + 1), p),
      text: TEXT.claimed,
      steps: 2,
    },
    {
      name: "the claimed state root differing from the header's",
      proof: (p) => ((p.state_root = flipHexDigit(p.state_root)), p),
      text: TEXT.claimed,
      steps: 2,
    },
    {
      // The header matches (both null), but nothing folds to a null root.
      name: "a tip without state root, rehashed consistently",
      headers: (hs) => ((hs[tip].state_root = null), rehashFrom(hs, tip)),
      proof: (p, hs) => ((p.state_root = null), (p.block_hash = hs[tip].hash), p),
      text: TEXT.merkle,
      steps: 3,
    },
    {
      name: "a proposer added to the tip without rehashing",
      headers: (hs) => ((hs[tip].proposer = EVM_A), hs),
      text: `Verification FAILED: header #${tip}: stored hash does not match its own content`,
      steps: 1,
    },
    {
      // The proposer enters the hash, so the rehashed chain is consistent and verifies.
      name: "a proposer on the tip, rehashed consistently",
      headers: (hs) => ((hs[tip].proposer = EVM_A), rehashFrom(hs, tip)),
      proof: (p, hs) => ((p.block_hash = hs[tip].hash), p),
      cls: "ok",
      steps: 4,
    },
    {
      name: "another account's proof for the typed address",
      evm: true,
      proof: () => copy(realEvmB),
      text: TEXT.merkle,
      steps: 3,
    },
  ];

  for (const c of cases) {
    const headers = (c.headers || ((hs) => hs))(copy(realHeaders));
    const proof = (c.proof || ((p) => p))(copy(c.evm ? realEvmA : realVexo), headers);
    const page = await openPage();
    await page.route("**/light/headers", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify(headers) }));
    await page.route("**/light/proof/**", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify(proof) }));
    const input = c.evm ? { kind: "evm", account: EVM_A } : { account: VEXO_ACCOUNT };
    const r = await verify(page, input);
    assert.equal(r.cls, c.cls || "err", `${c.name}: ${r.text}`);
    if (c.text) assert.equal(r.text, c.text, c.name);
    // Steps logged before the failure stay on the page.
    assert.equal(r.steps.length, c.steps, `${c.name}: ${r.steps.join(" | ")}`);
    assert.deepEqual(page.errors, [], c.name);
    await page.context().close();
  }
});

test("a failed fetch or an answer that is not JSON ends the run as a failure", async () => {
  const unused = await new Promise((resolve) => {
    const srv = require("node:net").createServer().listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
  const cases = [
    { name: "nothing listening", endpoint: `http://127.0.0.1:${unused}`, steps: 0 },
    { name: "headers not JSON", body: "<html>busy</html>", steps: 1 },
  ];
  for (const c of cases) {
    const page = await openPage();
    if (c.body) await page.route("**/light/headers", (route) => route.fulfill({ body: c.body }));
    const r = await verify(page, { account: VEXO_ACCOUNT, endpoint: c.endpoint || node.url });
    assert.equal(r.cls, "err", c.name);
    assert.match(r.text, /^Verification FAILED: \S/, c.name);
    assert.equal(r.steps.length, c.steps, c.name);
    await page.context().close();
  }
});

test("without WebCrypto the page hashes by itself and still verifies", async () => {
  const page = await openPage((p) =>
    p.addInitScript(() => Object.defineProperty(crypto, "subtle", { value: undefined })));
  assert.equal(await page.evaluate(() => crypto.subtle), undefined);
  // Lengths around the padding boundaries, against Node's SHA-256.
  const inputs = [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000].map((n) => crypto.randomBytes(n));
  const digests = await page.evaluate(
    (list) => Promise.all(list.map(async (hex) => bytesToHex(await sha256(hexToBytes(hex))))),
    inputs.map((b) => b.toString("hex")),
  );
  assert.deepEqual(digests, inputs.map((b) => crypto.createHash("sha256").update(b).digest("hex")));

  const proof = await node.get(`/light/proof/evm/${EVM_B}`);
  const r = await verify(page, { kind: "evm", account: EVM_B });
  assert.equal(r.text, okText("10 VEXO (EVM) -- exact wei: 10000000000000000000", proof));
  assert.deepEqual(page.errors, []);
});

test("wei amounts are shown in VEXO with the fraction trimmed", async () => {
  const page = await openPage();
  const cases = [
    ["1500000000000000000", "1.5"],
    ["10000000000000000000", "10"],
    ["0", "0"],
    ["1", "0.000000000000000001"],
    ["340282366920938463463374607431768211455", "340282366920938463463.374607431768211455"],
  ];
  const shown = await page.evaluate(
    (list) => list.map((wei) => formatWeiToVexo(BigInt(wei))),
    cases.map((c) => c[0]),
  );
  assert.deepEqual(shown, cases.map((c) => c[1]));
});
