// The set-up behind `make run`: the treasury key pair of a checkout is made once by the key tool,
// kept owner-only, reused, built into the node (which is built once) and handed to it, so both
// faucets pay out; once the node listens it says where to go, and it ends quietly. A fake cmake
// stands in for the build and a fake key tool prints the key pair the test build accepts; the
// "built" node is the test build, so nothing is compiled.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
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
  // `make run` runs the set-up first: every package counts as installed.
  fs.writeFileSync(path.join(bin, "dpkg-query"), "#!/usr/bin/env bash\nprintf 'install ok installed'\n", {
    mode: 0o755,
  });
  fs.writeFileSync(
    path.join(build, "src/main/mirovane-keygen"),
    `#!/usr/bin/env bash
echo keygen >>'${log}'
printf 'private_key: %s\\npublic_key:  %s\\n' ${h.TEST_TREASURY_PRIVATE_KEY} ${h.TEST_TREASURY_PUBKEY}
`,
    { mode: 0o755 },
  );
  fs.writeFileSync(
    path.join(build, "src/main/mirovane-chain"),
    `#!/usr/bin/env bash\nexec '${process.env.MV_NODE_BINARY}' "$@"\n`,
    { mode: 0o755 },
  );
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

function sandboxEnv(env) {
  return {
    PATH: `${bin}:${process.env.PATH}`,
    BUILD: build,
    DATA_DIR: fs.mkdtempSync(path.join(dir, "data-")),
    KEY_FILE: keyFile,
    JOBS: "1",
    TREASURY_PUBKEY: undefined,
    VEXO_TREASURY_PRIVATE_KEY: undefined,
    ...env,
  };
}

// One run of scripts/run-local in the sandbox: the calls it made and the node it started,
// stopped again (SIGTERM) after `use` has run against it.
async function runLocal(env, use) {
  fs.writeFileSync(log, "");
  const node = await h.launchNode("bash", [script, "--p2p-port", "0", "--rpc-port", "0"], sandboxEnv(env));
  let ended;
  try {
    await use(node);
  } finally {
    ended = await node.stop();
  }
  assert.deepEqual(ended, { code: 0, signal: null }, node.output());
  assert.match(node.output(), /run-local: node stopped/);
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

// What was built, in order, each with the treasury key its configuration named last.
function builds(calls) {
  let key = null;
  const out = [];
  for (const c of calls) {
    if (c.startsWith("cmake -S")) key = /-DTREASURY_PUBKEY=(\S+)/.exec(c)?.[1] ?? null;
    const target = /^cmake --build .* --target (\S+)/.exec(c);
    if (target) out.push([target[1], key]);
  }
  return out;
}

// Waits until the node's output holds the lines that say where to go, with its real port.
async function assertGuide(node) {
  for (let i = 0; i < 100 && !/Stop: +Ctrl-C/.test(node.output()); i++) await new Promise((r) => setTimeout(r, 50));
  const out = node.output();
  assert.ok(out.includes(`Wallet:    ${node.url}/ `), out);
  assert.ok(out.includes(`JSON-RPC:  ${node.url}  (chain id 787878`), out);
  assert.match(out, /Stop: +Ctrl-C/);
}

test("the first run makes the key pair with the key tool and builds the node once, with it", async () => {
  const calls = await runLocal({}, async (node) => {
    await assertFaucetsPay(node);
    await assertGuide(node);
    assert.match(node.output(), /VEXO faucet: enabled/);
    assert.match(node.output(), /building the node \(mirovane-chain\)/);
    assert.match(node.output(), new RegExp(`treasury key pair of this checkout in ${keyFile}`));
    assert.doesNotMatch(node.output(), new RegExp(h.TEST_TREASURY_PRIVATE_KEY));
  });
  assert.deepEqual(calls.filter((c) => c === "keygen"), ["keygen"]);
  assert.deepEqual(builds(calls), [
    ["mirovane-keygen", null],
    ["mirovane-chain", h.TEST_TREASURY_PUBKEY],
  ]);
  assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);
  assert.match(fs.readFileSync(keyFile, "utf8"), new RegExp(`private_key: ${h.TEST_TREASURY_PRIVATE_KEY}`));
});

test("a later run reuses the kept key pair", async () => {
  const before = fs.readFileSync(keyFile, "utf8");
  const calls = await runLocal({}, assertFaucetsPay);
  assert.deepEqual(calls.filter((c) => c === "keygen"), []);
  assert.deepEqual(builds(calls), [["mirovane-chain", h.TEST_TREASURY_PUBKEY]]);
  assert.equal(fs.readFileSync(keyFile, "utf8"), before);
});

test("a treasury key given by the user wins over the kept one", async () => {
  const own = "ab".repeat(32);
  const calls = await runLocal({ TREASURY_PUBKEY: own }, async (node) => {
    assert.match(node.output(), /VEXO faucet: disabled/);
    assert.doesNotMatch(node.output(), /treasury key pair of this checkout/);
  });
  assert.deepEqual(builds(calls), [["mirovane-chain", own]]);
});

// A terminal, as a person has one: `script` gives `make run` a pseudo-terminal, and the ^C byte
// written to it is the Ctrl-C that the terminal turns into SIGINT for its foreground job.
test("make run at a terminal passes ARGS to the node, and Ctrl-C ends it quietly with status 0", async () => {
  const env = sandboxEnv({});
  for (const k of Object.keys(env)) if (env[k] === undefined) delete env[k];
  for (const k of ["TREASURY_PUBKEY", "VEXO_TREASURY_PRIVATE_KEY", "MAKEFLAGS", "MFLAGS"]) delete process.env[k];
  const command = `make -C '${h.root}' run 'ARGS=--rpc-port 0 --p2p-port 0 --slot-duration-ms 1500'`;
  const child = spawn("script", ["-qefc", command, "/dev/null"], {
    env: { ...process.env, ...env },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let output = "";
  const ended = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no start-up guide:\n" + output)), 60000);
    const onData = (c) => {
      output += c;
      if (/Stop: +Ctrl-C/.test(output)) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", () => reject(new Error("make run ended early:\n" + output)));
  });
  assert.match(output, /Slot length: 1500ms/);
  child.stdin.write("\x03");
  assert.deepEqual(await ended, { code: 0, signal: null }, output);
  assert.match(output, /run-local: node stopped/);
  assert.doesNotMatch(output, /Interrupt|Error|\*\*\*/);
});

// The real key tool that the first run uses: a fresh pair each time, whose public key is the one
// of its private key (a signature made with one checks against the other).
test("mirovane-keygen prints a fresh Ed25519 key pair in the form the key file keeps", () => {
  const nacl = require(path.join(h.root, "node_modules/tweetnacl"));
  const keygen = path.join(path.dirname(process.env.MV_NODE_BINARY), "mirovane-keygen");
  const pairs = [0, 1].map(() => {
    const out = execFileSync(keygen, { encoding: "utf8" });
    const m = /^private_key: ([0-9a-f]{64})\npublic_key:  ([0-9a-f]{64})\n$/.exec(out);
    assert.ok(m, out);
    return { priv: m[1], pub: m[2] };
  });
  assert.notEqual(pairs[0].priv, pairs[1].priv);
  for (const { priv, pub } of pairs) {
    const pair = nacl.sign.keyPair.fromSeed(Buffer.from(priv, "hex"));
    assert.equal(Buffer.from(pair.publicKey).toString("hex"), pub);
  }
});
