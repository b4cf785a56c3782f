// The node script as the node serves it, run with Bash against fake docker, curl, uname, sudo and
// systemctl: what it prints and what it asks Docker to do.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./support/harness.js");
const { makeSandbox, callsOf } = require("./run-node/sandbox.js");

const IMAGE = "mirovane-chain:minimal";
const PEERS = "seed1.mirovane-chain.example:7000,seed2.mirovane-chain.example:7000";
const HEIGHT_REQUEST = '{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}';
const LOCAL_URL = "http://127.0.0.1:8000/";
const LIVE_URL = "https://node.mirovane-chain.example/";
const compact = (height) => `{"jsonrpc":"2.0","id":1,"result":"${height}"}`;

const STOP_LINES = ["    Logs:  docker logs -f vexo-node", "    Stop:  docker stop vexo-node"];
const INSTALL_LINES = [
  "==> Checking Docker is running...",
  "==> Building image...",
  "==> Starting node...",
  "c0ffee", // what the fake docker run prints, as the real one prints the container id
  "==> Waiting for RPC to come up...",
  "==> Node is up. RPC responding on port 8000.",
  "==> Container 'vexo-node' is running.",
  ...STOP_LINES,
];
// A Linux machine whose Docker service runs and whose node answers at once.
const LINUX_UP = { FAKE_UNAME_S: "Linux", FAKE_UNAME_M: "x86_64", FAKE_DOCKER_ACTIVE: "1", FAKE_CURL_LOCAL: compact("0x0") };

let node;
let sandbox;
let script;

before(async () => {
  node = await h.startNode();
  sandbox = makeSandbox();
  const res = await fetch(node.url + "/run-node.sh");
  script = path.join(sandbox.dir, "run-node.sh");
  fs.writeFileSync(script, Buffer.from(await res.arrayBuffer()));
});

after(async () => {
  if (sandbox) sandbox.remove();
  if (node) await node.stop();
});

const run = (args, env) => sandbox.run({ file: script, args, env });

function runArgs({ network, platform = [], validator = [] }) {
  return ["run", "-d", "--name", "vexo-node", ...network, "--restart", "unless-stopped", ...platform,
    "-v", `${sandbox.work}/data:/data`, IMAGE,
    "--p2p-port", "7000", "--rpc-port", "8000", "--peers", PEERS, "--data-dir", "/data", "--genesis-staking",
    ...validator];
}

test("the node serves the repository's executable script as an attachment", async () => {
  const res = await fetch(node.url + "/run-node.sh");
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("content-type"), "text/x-shellscript; charset=utf-8");
  assert.equal(res.headers.get("content-disposition"), 'attachment; filename="run-node.sh"');
  const file = path.join(h.root, "static/run-node.sh");
  assert.deepEqual(Buffer.from(await res.arrayBuffer()), fs.readFileSync(file));
  assert.ok(fs.statSync(file).mode & 0o111, "static/run-node.sh is executable");
  assert.match(fs.readFileSync(file, "utf8"), /^#!\/usr\/bin\/env bash\n/);
});

test("status mode reports a running vexo-node and compares heights as texts", () => {
  const cases = [
    {
      name: "in sync, as a validator",
      env: { FAKE_DOCKER_ARGS: "--p2p-port 7000 --rpc-port 8000 --validator-address 0xAbC1 --data-dir /data", FAKE_CURL_LOCAL: compact("0x1f"), FAKE_CURL_LIVE: compact("0x1f") },
      status: 0,
      lines: [
        "    RPC:        responding, local height 0x1f",
        "    Validator:  running as 0xAbC1",
        "    Network:    IN SYNC (live network is also at 0x1f)",
        ...STOP_LINES,
      ],
    },
    {
      name: "the same height in another hex form is not in sync",
      env: { FAKE_CURL_LOCAL: compact("0x1f"), FAKE_CURL_LIVE: compact("0x01f") },
      status: 0,
      lines: [
        "    RPC:        responding, local height 0x1f",
        "    Validator:  not running as a validator (syncing only)",
        "    Network:    live network is at 0x01f -- catching up, this is normal right after starting",
        ...STOP_LINES,
      ],
    },
    {
      name: "live network unreachable; a flag without a value names no validator",
      env: { FAKE_DOCKER_ARGS: "--data-dir /data --validator-address", FAKE_CURL_LOCAL: compact("0x5") },
      status: 0,
      lines: [
        "    RPC:        responding, local height 0x5",
        "    Validator:  not running as a validator (syncing only)",
        "    Network:    couldn't reach the live network to compare (check your internet connection)",
        ...STOP_LINES,
      ],
    },
    {
      name: "silent local node",
      env: { FAKE_CURL_LIVE: compact("0x5") },
      status: 1,
      lines: ["    RPC:        NOT responding on port 8000 -- check: docker logs vexo-node"],
    },
    {
      name: "an answer with a blank after the colon carries no height",
      env: { FAKE_CURL_LOCAL: '{"jsonrpc": "2.0", "id": 1, "result": "0x1f"}', FAKE_CURL_LIVE: compact("0x1f") },
      status: 1,
      lines: ["    RPC:        NOT responding on port 8000 -- check: docker logs vexo-node"],
    },
  ];
  for (const c of cases) {
    const r = run([], { FAKE_DOCKER_PS: "vexo-node\tUp 5 minutes", ...c.env });
    assert.equal(r.status, c.status, c.name);
    assert.deepEqual(r.lines, ["==> VEXO node status", "    Container:  running (Up 5 minutes)", ...c.lines], c.name);
    for (const sub of ["build", "run", "rm"]) assert.deepEqual(callsOf(r, "docker", sub), [], c.name);
    assert.deepEqual(callsOf(r, "uname"), [], c.name);
    const heights = callsOf(r, "curl");
    const expected = [LOCAL_URL, ...(c.status === 0 ? [LIVE_URL] : [])];
    assert.deepEqual(heights.map((a) => a[a.length - 1]), expected, c.name);
    for (const a of heights) {
      assert.equal(a[a.indexOf("-m") + 1], "4", c.name);
      assert.equal(a[a.indexOf("--data") + 1], HEIGHT_REQUEST, c.name);
      assert.equal(a[a.indexOf("-H") + 1], "Content-Type: application/json", c.name);
    }
  }
});

test("status mode reads the height from the node's own JSON-RPC answer", async () => {
  const res = await fetch(node.url + "/", { method: "POST", headers: { "Content-Type": "application/json" }, body: HEIGHT_REQUEST });
  const raw = await res.text();
  const height = JSON.parse(raw).result;
  const r = run([], { FAKE_DOCKER_PS: "vexo-node\tUp 1 second", FAKE_CURL_LOCAL: raw, FAKE_CURL_LIVE: raw });
  assert.equal(r.status, 0);
  assert.equal(r.lines[2], `    RPC:        responding, local height ${height}`);
  assert.equal(r.lines[4], `    Network:    IN SYNC (live network is also at ${height})`);
});

test("only a running container named exactly vexo-node means status mode", () => {
  const cases = [
    { ps: "web\tUp 1 hour\nvexo-node\tUp 2 seconds", status: true },
    { ps: "vexo-node-old\tUp 1 hour", status: false },
    { ps: "", stopped: "vexo-node\tExited (0) 3 minutes ago", status: false },
  ];
  for (const c of cases) {
    const r = run([], { ...LINUX_UP, FAKE_DOCKER_PS: c.ps, FAKE_DOCKER_PS_STOPPED: c.stopped || "" });
    assert.equal(r.status, 0, c.ps);
    assert.equal(r.lines[0], c.status ? "==> VEXO node status" : "==> Checking Docker is running...", c.ps);
    assert.equal(callsOf(r, "docker", "run").length, c.status ? 0 : 1, c.ps);
  }
});

test("install mode starts Docker and picks the flags of the system and processor", () => {
  const cases = [
    {
      name: "Linux x86_64, service stopped",
      env: { FAKE_UNAME_S: "Linux", FAKE_UNAME_M: "x86_64", FAKE_DOCKER_ACTIVE: "0" },
      start: [["systemctl", "is-active", "--quiet", "docker"], ["sudo", "systemctl", "start", "docker"], ["systemctl", "start", "docker"]],
      network: ["--network", "host"],
    },
    {
      name: "Linux x86_64, service running",
      env: { FAKE_UNAME_S: "Linux", FAKE_UNAME_M: "x86_64", FAKE_DOCKER_ACTIVE: "1" },
      start: [["systemctl", "is-active", "--quiet", "docker"]],
      network: ["--network", "host"],
    },
    {
      name: "Linux arm64",
      env: { FAKE_UNAME_S: "Linux", FAKE_UNAME_M: "arm64", FAKE_DOCKER_ACTIVE: "1" },
      start: [["systemctl", "is-active", "--quiet", "docker"]],
      network: ["--network", "host"],
      platform: ["--platform", "linux/amd64"],
    },
    {
      name: "Linux on ARM, which names it aarch64",
      env: { FAKE_UNAME_S: "Linux", FAKE_UNAME_M: "aarch64", FAKE_DOCKER_ACTIVE: "1" },
      start: [["systemctl", "is-active", "--quiet", "docker"]],
      network: ["--network", "host"],
      platform: ["--platform", "linux/amd64"],
    },
    {
      name: "macOS on Apple Silicon, Docker up on the third look",
      env: { FAKE_UNAME_S: "Darwin", FAKE_UNAME_M: "arm64", FAKE_DOCKER_INFO_FAILS: "2" },
      start: [["open", "-a", "Docker"], ["docker", "info"], ["sleep", "1"], ["docker", "info"], ["sleep", "1"], ["docker", "info"]],
      network: ["-p", "17000:7000", "-p", "8000:8000"],
      platform: ["--platform", "linux/amd64"],
    },
    {
      name: "macOS on Intel",
      env: { FAKE_UNAME_S: "Darwin", FAKE_UNAME_M: "x86_64" },
      start: [["open", "-a", "Docker"], ["docker", "info"]],
      network: ["-p", "17000:7000", "-p", "8000:8000"],
    },
  ];
  for (const c of cases) {
    fs.rmSync(path.join(sandbox.work, "data"), { recursive: true, force: true });
    const r = run([], { FAKE_CURL_LOCAL: compact("0x0"), ...c.env });
    assert.equal(r.status, 0, c.name);
    assert.deepEqual(r.lines, INSTALL_LINES, c.name);
    const build = r.calls.findIndex((a) => a[0] === "docker" && a[1] === "build");
    const starting = r.calls
      .slice(0, build)
      .filter((a) => ["systemctl", "sudo", "open", "sleep"].includes(a[0]) || (a[0] === "docker" && a[1] === "info"));
    assert.deepEqual(starting, c.start, c.name);
    assert.deepEqual(callsOf(r, "docker", "build"), [["build", ...(c.platform || []), "-t", IMAGE, r.buildContext]], c.name);
    assert.equal(fs.existsSync(r.buildContext), false, `${c.name}: build directory removed`);
    assert.deepEqual(callsOf(r, "docker", "rm"), [["rm", "-f", "vexo-node"]], c.name);
    assert.deepEqual(callsOf(r, "docker", "run"), [runArgs({ network: c.network, platform: c.platform })], c.name);
    assert.ok(fs.statSync(path.join(sandbox.work, "data")).isDirectory(), `${c.name}: ./data created`);
  }
});

test("the image downloads the public node's executable over verified HTTPS", () => {
  const r = run([], LINUX_UP);
  const lines = r.dockerfile.trimEnd().split("\n");
  assert.equal(lines[0], "FROM debian:bookworm-slim");
  assert.equal(lines[lines.length - 1], 'ENTRYPOINT ["/usr/local/bin/mirovane-chain"]');
  const layerLines = lines.slice(1, -1);
  assert.match(layerLines[0], /^RUN /);
  assert.ok(layerLines.slice(0, -1).every((l) => l.endsWith(" \\")), "one RUN layer");
  const layer = layerLines.join("\n");
  for (const part of [
    "apt-get install -y --no-install-recommends ca-certificates curl",
    "curl -fsSL https://node.mirovane-chain.example/download/mirovane-chain-linux-x86_64 -o /usr/local/bin/mirovane-chain",
    "chmod +x /usr/local/bin/mirovane-chain",
    "apt-get purge -y curl",
    "rm -rf /var/lib/apt/lists/*",
  ])
    assert.ok(layer.includes(part), part);
  assert.doesNotMatch(layer, /--insecure|\s-k\s/);
});

test("--validator-address takes the next argument; other arguments are skipped", () => {
  const cases = [
    { args: ["--validator-address", "0xAbC1"], validator: "0xAbC1" },
    { args: ["--verbose", "yes", "--validator-address", "0xAbC1", "--other"], validator: "0xAbC1" },
    { args: ["--foo", "bar"] },
  ];
  for (const c of cases) {
    const r = run(c.args, LINUX_UP);
    const name = c.args.join(" ");
    assert.equal(r.status, 0, name);
    const validatorLine = `==> Running as validator ${c.validator} (make sure it's already staked 50+ VEXO)`;
    const expected = [...INSTALL_LINES];
    if (c.validator) expected.splice(2, 0, validatorLine);
    assert.deepEqual(r.lines, expected, name);
    const validator = c.validator ? ["--validator-address", c.validator] : [];
    assert.deepEqual(callsOf(r, "docker", "run"), [runArgs({ network: ["--network", "host"], validator })], name);
  }
});

test("a trailing --validator-address stops the script before it does anything, and says why", () => {
  for (const args of [["--validator-address"], ["--foo", "--validator-address"]]) {
    const r = run(args, { ...LINUX_UP, FAKE_DOCKER_PS: "vexo-node\tUp 1 hour" });
    assert.equal(r.status, 1, args.join(" "));
    assert.equal(r.stdout, "", args.join(" "));
    assert.equal(r.stderr, "--validator-address needs an address after it, e.g. --validator-address 0xYourStakedAddress\n");
    assert.deepEqual(r.calls, [], args.join(" "));
  }
});

test("the wait for the node's RPC polls up to 20 times and then goes on", () => {
  const cases = [
    { fails: 0, polls: 1, up: true },
    { fails: 5, polls: 6, up: true },
    { fails: 19, polls: 20, up: true },
    { never: true, polls: 20, up: false },
  ];
  for (const c of cases) {
    const env = { ...LINUX_UP, FAKE_CURL_LOCAL_FAILS: String(c.fails || 0) };
    if (c.never) delete env.FAKE_CURL_LOCAL;
    const r = run([], env);
    const name = JSON.stringify(c);
    assert.equal(r.status, 0, name);
    const expected = INSTALL_LINES.map((l) =>
      c.up || !l.startsWith("==> Node is up") ? l : "==> RPC did not answer on port 8000 after 20 tries; the node may still be starting.");
    assert.deepEqual(r.lines, expected, name);
    const polls = callsOf(r, "curl");
    assert.equal(polls.length, c.polls, name);
    for (const a of polls) {
      assert.equal(a[a.length - 1], LOCAL_URL, name);
      assert.equal(a[a.indexOf("-m") + 1], "2", name);
      assert.equal(a[a.indexOf("--data") + 1], HEIGHT_REQUEST, name);
    }
    assert.deepEqual(callsOf(r, "sleep"), Array(c.up ? c.polls - 1 : 20).fill(["1"]), name);
  }
});

test("failures stop the script with their status and text", () => {
  const noDocker = makeSandbox({ without: ["docker"] });
  try {
    const r = noDocker.run({ file: script, env: LINUX_UP });
    assert.equal(r.status, 1);
    assert.deepEqual(r.lines, [
      "Docker isn't installed. Get it first:",
      "  macOS / Windows: https://docs.docker.com/desktop/",
      "  Linux:           https://docs.docker.com/engine/install/",
    ]);
    assert.deepEqual(r.calls, []);
  } finally {
    noDocker.remove();
  }

  const cases = [
    { env: { FAKE_DOCKER_BUILD_STATUS: "3" }, status: 3, last: "==> Building image...", runs: 0,
      said: /^==> Stopped: "docker build .*" failed with status 3\.$/ },
    { env: { FAKE_DOCKER_RUN_STATUS: "125" }, status: 125, last: "c0ffee", runs: 1,
      said: /^==> Stopped: "docker run .*" failed with status 125\.$/ },
  ];
  for (const c of cases) {
    const r = run([], { ...LINUX_UP, ...c.env });
    assert.equal(r.status, c.status);
    assert.equal(r.lines[r.lines.length - 1], c.last);
    assert.match(r.stderr.trim().split("\n").at(-1), c.said);
    assert.equal(callsOf(r, "docker", "run").length, c.runs);
    assert.deepEqual(callsOf(r, "curl"), []);
    assert.equal(fs.existsSync(r.buildContext), false, "build directory removed");
  }
});

test("a Docker that never starts, a missing Docker app or service, or a container that stops are each said and end with status 1", () => {
  const MAC = { FAKE_UNAME_S: "Darwin", FAKE_UNAME_M: "arm64", FAKE_CURL_LOCAL: compact("0x0") };
  const cases = [
    { name: "Docker Desktop never answers", env: { ...MAC, FAKE_DOCKER_INFO_FAILS: "100000" }, sleeps: 120,
      said: "==> Docker did not start within 120 seconds. Start Docker Desktop, wait until it runs, then run this script again." },
    { name: "no Docker app", env: { ...MAC, FAKE_OPEN_STATUS: "1" }, sleeps: 0,
      said: "==> Could not open the Docker app. Is Docker Desktop installed? Get it at https://docs.docker.com/desktop/" },
    { name: "systemctl cannot start the service", env: { ...LINUX_UP, FAKE_DOCKER_ACTIVE: "0", FAKE_SYSTEMCTL_START_STATUS: "5" }, sleeps: 0,
      said: '==> Could not start the Docker service with "sudo systemctl start docker". Start Docker yourself, then run this script again.' },
    { name: "the container stops at once", env: { ...LINUX_UP, FAKE_DOCKER_RUN_EXITS: "1" }, built: true,
      said: "==> Container 'vexo-node' is not running. Check: docker logs vexo-node" },
  ];
  for (const c of cases) {
    const r = run([], c.env);
    assert.equal(r.status, 1, c.name);
    assert.equal(r.stderr.trim().split("\n").at(-1), c.said, c.name);
    assert.ok(!r.stdout.includes("'vexo-node' is running"), `${c.name}: ${r.stdout}`);
    if (c.built) {
      assert.equal(callsOf(r, "docker", "run").length, 1, c.name);
    } else {
      assert.deepEqual(r.lines, ["==> Checking Docker is running..."], c.name);
      assert.deepEqual(callsOf(r, "docker", "build"), [], c.name);
      assert.equal(callsOf(r, "sleep").length, c.sleeps, c.name);
    }
  }
});

test("the script passes bash -n and shellcheck", (t) => {
  const file = path.join(h.root, "static/run-node.sh");
  const syntax = spawnSync("bash", ["-n", file], { encoding: "utf8" });
  assert.equal(syntax.status, 0, syntax.stderr);
  const check = spawnSync("shellcheck", [file], { encoding: "utf8" });
  if (check.error && check.error.code === "ENOENT") {
    if (process.env.CI === "true") assert.fail("shellcheck is missing (scripts/setup --tests installs it)");
    t.skip("shellcheck is not installed (scripts/setup --tests installs it)");
    return;
  }
  assert.equal(check.status, 0, check.stdout + check.stderr);
});
