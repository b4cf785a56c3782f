// Shared pieces of the page tests: a real node on free ports with its own data directory, and
// Debian's Chromium driven through playwright-core.
"use strict";
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const root = process.env.MV_SOURCE_DIR || path.resolve(__dirname, "../../..");
const nodeBinary = process.env.MV_NODE_BINARY;

// The test build accepts mints signed by this published key (RFC 8032, test 1).
const TEST_TREASURY_PRIVATE_KEY =
  "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const TEST_TREASURY_PUBKEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

const SKIP = 77;

function chromiumPath() {
  const candidates = [process.env.CHROMIUM, "/usr/bin/chromium"].filter(Boolean);
  const found = candidates.find((p) => fs.existsSync(p));
  if (found) return found;
  if (process.env.CI === "true") {
    console.error("Chromium is missing (apt package chromium); page tests cannot run");
    process.exit(1);
  }
  console.log("SKIP: Chromium is not installed (scripts/setup --tests installs it)");
  process.exit(SKIP);
}

// Starts a node and resolves once its HTTP side answers. `env` adds to the environment,
// `args` to the command line; ports are picked by the system. `binary` runs another copy of the
// node's executable.
async function startNode({ env = {}, args = [], dataDir, binary = nodeBinary } = {}) {
  if (!binary) throw new Error("MV_NODE_BINARY is not set");
  const dir = dataDir || fs.mkdtempSync(path.join(os.tmpdir(), "mv-page-"));
  const node = await launchNode(binary, ["--p2p-port", "0", "--rpc-port", "0", "--data-dir", dir, ...args], {
    VEXO_TREASURY_PRIVATE_KEY: "",
    ...env,
  });
  const stop = node.stop;
  node.dataDir = dir;
  node.stop = async () => {
    const ended = await stop();
    if (!dataDir) fs.rmSync(dir, { recursive: true, force: true });
    return ended;
  };
  return node;
}

// Runs `command` (a node, or a script that ends by starting one) and resolves once the node's
// HTTP side answers; `env` adds to the environment, a value of undefined removes a variable.
async function launchNode(command, args, env = {}) {
  const fullEnv = { ...process.env, ...env };
  for (const k of Object.keys(fullEnv)) if (fullEnv[k] === undefined) delete fullEnv[k];
  const child = spawn(command, args, { env: fullEnv, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("node did not start:\n" + output)), 60000);
    const onData = (chunk) => {
      output += chunk;
      const m = /\[api\] RPC listening on 0\.0\.0\.0:(\d+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => reject(new Error(`node exited with ${code}:\n${output}`)));
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    port,
    output: () => output,
    async get(route) {
      const res = await fetch(url + route);
      return res.json();
    },
    async post(route, body) {
      const res = await fetch(url + route, { method: "POST", body: JSON.stringify(body) });
      return res.json();
    },
    async rpc(method, params = []) {
      const res = await fetch(url + "/", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }),
      });
      return res.json();
    },
    // The call's result; an error answer fails the test with the method and the error.
    async rpcResult(method, params = []) {
      const reply = await this.rpc(method, params);
      if (reply.error !== undefined) throw new Error(`${method}: ${JSON.stringify(reply.error)}`);
      return reply.result;
    },
    // Stops it with SIGTERM; how it ended ({code, signal}).
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
      return { code: child.exitCode, signal: child.signalCode };
    },
  };
}

// One headless browser for a test file. Page script errors are collected on `errors`; a page
// opened with a `wallet` (an object whose `handle(method, params)` answers like a JSON-RPC
// reply) finds it injected as a browser wallet, see injectProvider.
async function launchBrowser() {
  const { chromium } = require(path.join(root, "node_modules/playwright-core"));
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  return {
    browser,
    async open(url, { context = {}, wallet } = {}) {
      const ctx = await browser.newContext(context);
      if (wallet) {
        await ctx.exposeFunction("__testWallet", async (request) => {
          const { method, params } = JSON.parse(request);
          return JSON.stringify(await wallet.handle(method, params));
        });
        await ctx.addInitScript(injectProvider);
      }
      const page = await ctx.newPage();
      page.errors = [];
      page.on("pageerror", (e) => page.errors.push(String(e)));
      await page.goto(url);
      return page;
    },
    close: () => browser.close(),
  };
}

// Runs in the page: a browser wallet extension's provider that hands every request to the
// test's `__testWallet` binding and throws its errors with their code and data, as a real one does.
function injectProvider() {
  window.ethereum = {
    isMetaMask: true,
    async request({ method, params }) {
      const answer = JSON.parse(await window.__testWallet(JSON.stringify({ method, params: params || [] })));
      if (answer.error) {
        const e = new Error(answer.error.message);
        e.code = answer.error.code;
        e.data = answer.error.data;
        throw e;
      }
      return answer.result;
    },
    on() {},
    removeListener() {},
  };
}

module.exports = {
  injectProvider,
  root,
  startNode,
  launchNode,
  launchBrowser,
  chromiumPath,
  TEST_TREASURY_PRIVATE_KEY,
  TEST_TREASURY_PUBKEY,
};
