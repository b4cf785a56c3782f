// scripts/setup in scratch checkouts with fake package tools, so nothing is installed for real:
// what each of its two parts installs, with the package tools' own progress shown; two set-ups
// started at once, as `make run` and `make test` together start them, with a fake npm whose `ci`
// empties and refills node_modules slowly and fails as the real one does when another `ci` works
// in the same directory; and a fresh clone, which holds every file the node's build reads.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const h = require("./support/harness.js");

let dir;
let checkout;
let bin;

const FAKE_NPM = `#!/usr/bin/env bash
[[ $1 == ci ]] || exit 0
echo ci >>"$FAKE_LOG"
if ! mkdir .npm-busy 2>/dev/null; then
  echo "npm error code ENOTEMPTY" >&2
  exit 1
fi
rm -rf node_modules
mkdir node_modules
sleep 1
rmdir .npm-busy
`;

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "mv-setup-"));
  checkout = path.join(dir, "checkout");
  bin = path.join(dir, "bin");
  fs.mkdirSync(path.join(checkout, "scripts"), { recursive: true });
  fs.mkdirSync(bin);
  fs.symlinkSync(path.join(h.root, "scripts/setup"), path.join(checkout, "scripts/setup"));
  fs.writeFileSync(path.join(checkout, "package-lock.json"), '{"lockfileVersion": 3}\n');
  fs.writeFileSync(path.join(bin, "npm"), FAKE_NPM, { mode: 0o755 });
  fs.writeFileSync(
    path.join(bin, "dpkg-query"),
    "#!/usr/bin/env bash\nprintf 'install ok installed'\n",
    { mode: 0o755 },
  );
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

function runSetup(log, { at = checkout, args = [], tools = bin } = {}) {
  return new Promise((resolve) => {
    const child = spawn("bash", [path.join(at, "scripts/setup"), ...args], {
      cwd: at,
      env: { ...process.env, PATH: `${tools}:${process.env.PATH}`, FAKE_LOG: log },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.on("data", (c) => (output += c));
    child.stderr.on("data", (c) => (output += c));
    child.on("exit", (code) => resolve({ code, output }));
  });
}

test("two set-ups started together both succeed and install the npm packages once", async () => {
  const log = path.join(dir, "calls.log");
  fs.writeFileSync(log, "");
  const args = ["--tests"];
  const [a, b] = await Promise.all([runSetup(log, { args }), runSetup(log, { args })]);
  assert.equal(a.code, 0, a.output);
  assert.equal(b.code, 0, b.output);
  assert.match(a.output + b.output, /another set-up is running; waiting for it to finish/);
  assert.deepEqual(fs.readFileSync(log, "utf8").split("\n").filter(Boolean), ["ci"]);
  assert.equal(
    fs.readFileSync(path.join(checkout, "node_modules/.setup-stamp"), "utf8"),
    fs.readFileSync(path.join(checkout, "package-lock.json"), "utf8"),
  );
});

// Package tools of a machine where nothing is installed yet: each call is logged, and apt-get
// prints a progress line per package as the real one does.
function bareMachineTools() {
  const tools = fs.mkdtempSync(path.join(dir, "bare-"));
  const write = (name, body) => fs.writeFileSync(path.join(tools, name), `#!/usr/bin/env bash\n${body}\n`, { mode: 0o755 });
  write("dpkg-query", "printf 'unknown ok not-installed'");
  write("apt-get", 'echo "apt-get $*" >>"$FAKE_LOG"\nfor p in "$@"; do [[ $p == -* || $p == install ]] || echo "Setting up $p ..."; done');
  write("sudo", 'exec "$@"');
  write("npm", 'echo "npm $*" >>"$FAKE_LOG"\nmkdir -p node_modules\necho "added 1 package"');
  return tools;
}

// Only the tests need these; the node's build and run need none of them.
const TEST_ONLY = ["chromium", "clang-16", "libgtest-dev", "libbenchmark-dev", "shellcheck", "wrk"];
// What the node's build links or reads.
const BUILD_NEEDS = ["cmake", "ninja-build", "build-essential", "libboost1.81-dev", "libsodium-dev", "libsecp256k1-dev", "libssl-dev", "libgmp-dev", "libjemalloc-dev", "libicu-dev", "libcli11-dev"];

for (const { args, what, tests } of [
  { args: [], what: "the run-only set-up installs the build's Debian packages and no npm package or browser", tests: false },
  { args: ["--tests"], what: "the set-up with --tests adds the test tools and the npm packages", tests: true },
]) {
  test(what, async () => {
    const log = path.join(dir, `bare-${tests}.log`);
    fs.writeFileSync(log, "");
    const at = path.join(dir, `bare-checkout-${tests}`);
    fs.mkdirSync(path.join(at, "scripts"), { recursive: true });
    fs.symlinkSync(path.join(h.root, "scripts/setup"), path.join(at, "scripts/setup"));
    fs.writeFileSync(path.join(at, "package-lock.json"), '{"lockfileVersion": 3}\n');
    const r = await runSetup(log, { at, args, tools: bareMachineTools() });
    assert.equal(r.code, 0, r.output);
    const calls = fs.readFileSync(log, "utf8").split("\n").filter(Boolean);
    const installs = calls.filter((c) => c.includes(" install "));
    const installed = installs.flatMap((c) => c.split(" ").filter((w) => !w.startsWith("-") && w !== "apt-get" && w !== "install"));
    for (const p of BUILD_NEEDS) assert.ok(installed.includes(p), `${p} missing from ${installs}`);
    for (const p of TEST_ONLY) assert.equal(installed.includes(p), tests, `${p} in ${installs}`);
    assert.deepEqual(calls.filter((c) => c.startsWith("npm")), tests ? ["npm ci --no-audit --no-fund"] : []);
    assert.deepEqual(calls.filter((c) => c === "apt-get update"), ["apt-get update"]);
    // The tools' own progress reaches the user, after a line that says what is installed.
    assert.match(r.output, /setup: installing the Debian packages that building and running the node need: /);
    assert.match(r.output, /Setting up libsodium-dev \.\.\./);
    if (tests) assert.match(r.output, /installing the npm packages of the tests[^\n]*\n(.*\n)*added 1 package/);
  });
}

test("a fresh clone holds every file the node's build reads, its run-only set-up needs no npm, and its key tool builds", async (t) => {
  if (!fs.existsSync(path.join(h.root, ".git"))) return t.skip("the source is not a git checkout");
  const clone = path.join(dir, "clone");
  execFileSync("git", ["clone", "-q", "--depth", "1", `file://${h.root}`, clone]);
  assert.equal(fs.existsSync(path.join(clone, "node_modules")), false);
  const log = path.join(dir, "clone.log");
  fs.writeFileSync(log, "");
  const r = await runSetup(log, { at: clone });
  assert.equal(r.code, 0, r.output);
  assert.deepEqual(fs.readFileSync(log, "utf8").split("\n").filter(Boolean), []);
  // Configured as `make run` configures it; every source file its two targets are built from
  // must be in the clone.
  const build = path.join(clone, "build/release");
  execFileSync("cmake", ["-S", clone, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DMV_NODE_ONLY=ON"], { stdio: "ignore" });
  const inputs = execFileSync("ninja", ["-C", build, "-t", "inputs", "mirovane-chain", "mirovane-keygen"], { encoding: "utf8" })
    .split("\n")
    .filter((p) => p.startsWith(clone + "/"));
  assert.ok(inputs.some((p) => p.endsWith("/static/ethers.umd.min.js")), inputs.join("\n"));
  // The key tool holds nothing the treasury key is compiled into, so making the key pair first
  // builds nothing that the node's build with that key must build again.
  const keygenInputs = execFileSync("ninja", ["-C", build, "-t", "inputs", "mirovane-keygen"], { encoding: "utf8" });
  assert.doesNotMatch(keygenInputs, /src\/state\//);
  assert.match(keygenInputs, /src\/main\/keygen/);
  // The first step of a first `make run`, for real: the key tool builds from the clone alone
  // and makes a key pair.
  execFileSync("cmake", ["--build", build, "--target", "mirovane-keygen", "-j", "2"], { stdio: "ignore" });
  const pair = execFileSync(path.join(build, "src/main/mirovane-keygen"), { encoding: "utf8" });
  assert.match(pair, /^private_key: [0-9a-f]{64}\npublic_key:  [0-9a-f]{64}\n$/);
  for (const p of inputs) assert.ok(fs.existsSync(p), `${p} is not in a fresh clone`);
});

test("the browser libraries the node carries are those of the pinned npm packages", () => {
  for (const [carried, pinned] of [
    ["static/ethers.umd.min.js", "node_modules/ethers/dist/ethers.umd.min.js"],
    ["static/nacl.min.js", "node_modules/tweetnacl/nacl.min.js"],
  ])
    assert.ok(fs.readFileSync(path.join(h.root, carried)).equals(fs.readFileSync(path.join(h.root, pinned))), carried);
});
