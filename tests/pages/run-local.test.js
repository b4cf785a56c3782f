// The set-up behind `make run`: the treasury key pair of a checkout is made once, kept owner-only,
// reused, built into the node and handed to it, so both faucets pay out. A fake cmake stands in
// for the build, and the "built" node is the test build behind a wrapper whose --gen-keypair
// prints the key pair the test build accepts; so nothing is compiled.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const h = require("./support/harness.js");

const script = path.join(h.root, "scripts/run-local");
let dir;
let bin;
let log;
let build;
let keyFile;

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "mv-run-local-"));
  bin = path.join(dir, "bin");
  build = path.join(dir, "build");
  keyFile = path.join(dir, "checkout", ".treasury-key");
  log = path.join(dir, "calls.log");
  fs.mkdirSync(bin);
  fs.mkdirSync(path.join(build, "src/main"), { recursive: true });
  fs.mkdirSync(path.dirname(keyFile));
  fs.writeFileSync(log, "");
  fs.writeFileSync(
    path.join(bin, "cmake"),
    `#!/usr/bin/env bash\nprintf 'cmake %s\\n' "$*" >>'${log}'\n`,
    { mode: 0o755 },
  );
  fs.writeFileSync(
    path.join(build, "src/main/mirovane-chain"),
    `#!/usr/bin/env bash
if [[ $1 == --gen-keypair ]]; then
  echo gen-keypair >>'${log}'
  printf 'private_key: %s\\npublic_key:  %s\\n' ${h.TEST_TREASURY_PRIVATE_KEY} ${h.TEST_TREASURY_PUBKEY}
  exit 0
fi
exec '${process.env.MV_NODE_BINARY}' "$@"
`,
    { mode: 0o755 },
  );
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

// One `make run` in the sandbox: the calls it made and the node it started, stopped again
// after `use` has run against it.
async function runLocal(env, use) {
  fs.writeFileSync(log, "");
  const dataDir = fs.mkdtempSync(path.join(dir, "data-"));
  const node = await h.launchNode("bash", [script, "--p2p-port", "0", "--rpc-port", "0"], {
    PATH: `${bin}:${process.env.PATH}`,
    BUILD: build,
    DATA_DIR: dataDir,
    KEY_FILE: keyFile,
    JOBS: "1",
    TREASURY_PUBKEY: undefined,
    VEXO_TREASURY_PRIVATE_KEY: undefined,
    ...env,
  });
  try {
    await use(node);
  } finally {
    await node.stop();
  }
  return fs.readFileSync(log, "utf8").split("\n").filter(Boolean);
}

async function assertFaucetsPay(node) {
  const vexo = await node.post("/vxm/faucet", { to: "alice" });
  assert.equal(vexo.success, true, JSON.stringify(vexo));
  const evm = await node.post("/evm/faucet", { to: "0x" + "ab".repeat(20) });
  assert.equal(evm.success, true, JSON.stringify(evm));
  const state = await node.get("/state");
  assert.equal(state.vexo.balances.alice, 50);
}

const configuredKeys = (calls) =>
  calls.filter((c) => c.startsWith("cmake -S")).map((c) => /-DTREASURY_PUBKEY=(\S+)/.exec(c)?.[1] ?? null);

test("the first run makes the key pair owner-only, builds it in and starts a node whose faucets pay", async () => {
  const calls = await runLocal({}, async (node) => {
    await assertFaucetsPay(node);
    assert.match(node.output(), /VEXO faucet: enabled/);
    assert.match(node.output(), new RegExp(`treasury key pair of this checkout in ${keyFile}`));
    assert.doesNotMatch(node.output(), new RegExp(h.TEST_TREASURY_PRIVATE_KEY));
  });
  assert.equal(calls.filter((c) => c === "gen-keypair").length, 1);
  assert.equal(configuredKeys(calls).at(-1), h.TEST_TREASURY_PUBKEY);
  assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);
  assert.match(fs.readFileSync(keyFile, "utf8"), new RegExp(`private_key: ${h.TEST_TREASURY_PRIVATE_KEY}`));
});

test("a later run reuses the kept key pair", async () => {
  const before = fs.readFileSync(keyFile, "utf8");
  const calls = await runLocal({}, assertFaucetsPay);
  assert.deepEqual(calls.filter((c) => c === "gen-keypair"), []);
  assert.deepEqual(configuredKeys(calls), [h.TEST_TREASURY_PUBKEY]);
  assert.equal(fs.readFileSync(keyFile, "utf8"), before);
});

test("a treasury key given by the user wins over the kept one", async () => {
  const own = "ab".repeat(32);
  const calls = await runLocal({ TREASURY_PUBKEY: own }, async (node) => {
    assert.match(node.output(), /VEXO faucet: disabled/);
    assert.doesNotMatch(node.output(), /treasury key pair of this checkout/);
  });
  assert.deepEqual(configuredKeys(calls), [own]);
});
