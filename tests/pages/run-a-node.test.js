// The run-a-node page in Chromium against a real node: its texts, links, downloads, Copy buttons,
// and the commands it shows, run against the node or against fake Docker tools.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./support/harness.js");
const { makeSandbox, callsOf } = require("./run-node/sandbox.js");
const stakingAbi = require("./run-node/staking-abi.js");
const { ethers } = require(path.join(h.root, "node_modules/ethers"));

const PEERS = "seed1.mirovane-chain.example:7000,seed2.mirovane-chain.example:7000";
const GREEN = "rgb(53, 199, 106)";

let node;
let browser;
let page;

before(async () => {
  node = await h.startNode();
  browser = await h.launchBrowser();
  page = await browser.open(node.url + "/run-a-node", {
    context: { permissions: ["clipboard-read", "clipboard-write"], acceptDownloads: true },
  });
});

after(async () => {
  if (browser) await browser.close();
  if (node) await node.stop();
});

const boxText = (selector) => page.locator(selector).evaluate((e) => e.textContent);

test("the page shows its headings, kickers and badges in the dark palette", async () => {
  assert.equal(await page.title(), "Run an VEXO Node");
  assert.equal(await page.locator("link[rel=icon]").getAttribute("href"), "/favicon.svg");
  assert.equal((await page.locator("h1").textContent()).trim(), "Run an VEXO node");
  const panels = [
    { id: "validator", kicker: "Open to anyone", badge: "50 VEXO minimum", heading: "Become a validator", highlight: true },
    { id: "full-node", kicker: "Full node", heading: "Download and run" },
    { id: "flags", heading: "Flags" },
    { id: "docker", kicker: "Alternative", heading: "Docker" },
    { id: "light", kicker: "Ultra-small alternative", badge: "no install", heading: "Light client", highlight: true },
  ];
  for (const p of panels) {
    const seen = await page.locator(`#${p.id}`).evaluate((e) => ({
      kicker: e.querySelector(".kicker")?.firstChild.textContent.trim(),
      badge: e.querySelector(".badge")?.textContent,
      heading: e.querySelector("h2").textContent,
      border: getComputedStyle(e).borderTopColor,
    }));
    assert.equal(seen.kicker, p.kicker, p.id);
    assert.equal(seen.badge, p.badge, p.id);
    assert.equal(seen.heading, p.heading, p.id);
    assert.equal(seen.border, p.highlight ? "rgb(124, 92, 255)" : "rgb(42, 46, 56)", p.id);
  }
  assert.equal((await page.locator("#validator ol.steps > li").count()), 4);
  const look = await page.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    panel: getComputedStyle(document.querySelector(".panel")).backgroundColor,
    width: getComputedStyle(document.querySelector("main")).maxWidth,
  }));
  assert.deepEqual(look, { background: "rgb(15, 17, 21)", panel: "rgb(23, 26, 33)", width: "780px" });
  const text = (await page.locator("main").textContent()).replace(/\s+/g, " ");
  for (const phrase of [
    "literally the binary that node is running right now, not a stale build",
    'docker run mirovane-chain:minimal on its own fails with "pull access denied"',
    "Or run it step by step manually",
    "prints a status report instead of reinstalling",
    "testnet run by a single operator",
    "submit through a plain (non-validator) node",
    "a validator refuses whatever reaches it outside its own slot",
    "need a network started with --genesis-staking",
  ])
    assert.ok(text.includes(phrase), phrase);
  assert.equal(await page.locator("#manual").evaluate((d) => d.open), false, "manual steps start collapsed");
  assert.deepEqual(page.errors, []);
});

test("the page loads nothing from outside the node", async () => {
  const foreign = await page.evaluate(() =>
    performance.getEntriesByType("resource").map((r) => r.name).filter((u) => !u.startsWith(location.origin)),
  );
  assert.deepEqual(foreign, []);
  const sources = await page.evaluate(() =>
    [...document.querySelectorAll("[src], link[href]")].map((e) => e.getAttribute("src") || e.getAttribute("href")),
  );
  for (const s of sources) assert.match(s, /^\/[^/]/, s);
});

test("every link reaches the route it names", async () => {
  const html = (res) => {
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("content-type"), "text/html; charset=utf-8");
  };
  // The installers are files beside the node; where they are missing the route says so.
  const installer = (res, body) => {
    if (res.status === 200) assert.equal(res.headers.get("content-type"), "application/octet-stream");
    else assert.ok(res.status === 500 && body.startsWith("could not read installer: "), body);
  };
  const links = [
    { text: "\u2190 Home", href: "https://mirovane-chain.example/" },
    { text: "light client", href: "/light-client", check: html },
    { text: "wallet page", href: "/wallet", check: html },
    { text: "contracts page", href: "/contracts", check: html },
    {
      text: "Download mirovane-chain (Linux x86_64)",
      href: "/download/mirovane-chain-linux-x86_64",
      download: true,
      check: (res) => {
        assert.equal(res.status, 200);
        assert.equal(res.headers.get("content-disposition"), 'attachment; filename="mirovane-chain"');
      },
    },
    { text: "Download for Mac (.pkg)", href: "/download/VEXO-Node.pkg", download: true, check: installer },
    { text: "Download for Windows (.exe)", href: "/download/VEXO-Node-Installer.exe", download: true, check: installer },
    { text: "light client", href: "/light-client", check: html },
    {
      text: "whitepaper",
      href: "/whitepaper",
      check: (res, body) => {
        assert.equal(res.status, 200);
        assert.equal(res.headers.get("content-type"), "application/json");
        assert.match(JSON.parse(body).error, /^unknown route -- see GET \/wallet, /);
      },
    },
  ];
  const found = await page.evaluate(() =>
    [...document.querySelectorAll("a")].map((a) => ({
      text: a.textContent.trim(),
      href: a.getAttribute("href"),
      download: a.hasAttribute("download"),
    })),
  );
  assert.deepEqual(found, links.map(({ text, href, download }) => ({ text, href, download: Boolean(download) })));
  for (const l of links.filter((x) => x.check)) {
    const res = await fetch(node.url + l.href);
    l.check(res, await res.text());
  }
});

test("the download button hands over the running node's own executable", async () => {
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.getByText("Download mirovane-chain (Linux x86_64)").click(),
  ]);
  assert.equal(download.suggestedFilename(), "mirovane-chain");
  const got = fs.readFileSync(await download.path());
  assert.ok(got.equals(fs.readFileSync(process.env.MV_NODE_BINARY)), "downloaded bytes differ from the node binary");
});

test("the download keeps serving the running bytes after the file is replaced or removed", async () => {
  // A copy of the node, so its file can be replaced as an in-place upgrade would.
  const dir = fs.mkdtempSync(path.join(require("node:os").tmpdir(), "mv-upgrade-"));
  const binary = path.join(dir, "mirovane-chain");
  fs.copyFileSync(process.env.MV_NODE_BINARY, binary);
  fs.chmodSync(binary, 0o755);
  const original = fs.readFileSync(binary);
  const own = await h.startNode({ binary });
  const upgradePage = await browser.open(own.url + "/run-a-node", { context: { acceptDownloads: true } });
  try {
    const viaButton = async () => {
      const [download] = await Promise.all([
        upgradePage.waitForEvent("download"),
        upgradePage.getByText("Download mirovane-chain (Linux x86_64)").click(),
      ]);
      return fs.readFileSync(await download.path());
    };
    const steps = [
      { name: "as started", change: () => {} },
      {
        name: "after a new file is renamed over it",
        change: () => {
          fs.writeFileSync(binary + ".new", "#!/bin/sh\necho a newer node\n");
          fs.renameSync(binary + ".new", binary);
        },
      },
      { name: "after it is deleted", change: () => fs.rmSync(binary) },
    ];
    for (const s of steps) {
      s.change();
      assert.ok((await viaButton()).equals(original), `downloaded bytes differ ${s.name}`);
    }
    // Downloads at the same time each get the whole file.
    const together = await Promise.all(
      Array.from({ length: 4 }, () => fetch(own.url + "/download/mirovane-chain-linux-x86_64").then((r) => r.arrayBuffer())),
    );
    for (const bytes of together) assert.ok(Buffer.from(bytes).equals(original), "a concurrent download differs");
  } finally {
    await upgradePage.context().close();
    await own.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("an installer button says so when this node does not carry the installer", async () => {
  for (const c of [
    { button: "Download for Mac (.pkg)", file: "VEXO-Node.pkg" },
    { button: "Download for Windows (.exe)", file: "VEXO-Node-Installer.exe" },
  ]) {
    const res = await fetch(`${node.url}/download/${c.file}`);
    await res.arrayBuffer();
    if (res.status === 200) {
      // Carried: the button hands it over.
      const [download] = await Promise.all([page.waitForEvent("download"), page.getByText(c.button).click()]);
      assert.equal(download.suggestedFilename(), c.file);
      continue;
    }
    assert.equal(res.status, 500);
    await page.getByText(c.button).click();
    // The notice of the button before may still stand until this click's own answer arrives.
    await page.waitForFunction(
      (file) => {
        const e = document.querySelector("#installer-missing");
        return e !== null && e.checkVisibility() && e.textContent.includes(file);
      },
      c.file,
    );
    assert.equal(
      await page.textContent("#installer-missing"),
      `This node does not offer ${c.file} (its download answered 500). ` +
        "Use the script above or the manual steps below, which do the same.",
    );
    assert.equal(await page.locator("#installer-missing").evaluate((e) => getComputedStyle(e).color), "rgb(255, 92, 92)");
  }
  assert.deepEqual(page.errors, []);

  // Where the node has the file, the same button hands it over (the answer is played here).
  const other = await browser.open(node.url + "/run-a-node", { context: { acceptDownloads: true } });
  await other.route("**/download/VEXO-Node.pkg", (route) =>
    route.fulfill({
      status: 200,
      headers: { "content-type": "application/octet-stream", "content-disposition": 'attachment; filename="VEXO-Node.pkg"' },
      body: "pkg bytes",
    }),
  );
  const [download] = await Promise.all([other.waitForEvent("download"), other.getByText("Download for Mac (.pkg)").click()]);
  assert.equal(download.suggestedFilename(), "VEXO-Node.pkg");
  assert.equal(await other.isVisible("#installer-missing"), false);
  assert.deepEqual(other.errors, []);
  await other.context().close();
});

test("each Copy button copies its box's text, says Copied! in green, then turns back", async () => {
  await page.locator("#manual summary").click();
  await page.evaluate(() => {
    // Records every label and colour each button shows, without depending on when we look.
    const buttons = [...document.querySelectorAll("button.copy")];
    window.copyLog = buttons.map(() => []);
    const note = () =>
      buttons.forEach((b, i) => {
        const seen = { text: b.textContent, color: getComputedStyle(b).color };
        const last = window.copyLog[i][window.copyLog[i].length - 1];
        if (!last || last.text !== seen.text || last.color !== seen.color) window.copyLog[i].push(seen);
      });
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  const buttons = page.locator("button.copy");
  const count = await buttons.count();
  assert.ok(count >= 10, `only ${count} code boxes`);
  const allBack = () =>
    page.waitForFunction(() => [...document.querySelectorAll("button.copy")].every((b) => b.textContent === "Copy"));
  for (let i = 0; i < count; i++) {
    const button = buttons.nth(i);
    const expected = await button.evaluate((b) => b.nextElementSibling.textContent);
    await button.click();
    await page.waitForFunction((n) => document.querySelectorAll("button.copy")[n].textContent === "Copied!", i);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected, `box ${i}`);
  }
  await allBack();
  // A second click while it says Copied! must not make "Copied!" its label for good.
  await buttons.nth(0).click();
  await page.waitForFunction(() => document.querySelector("button.copy").textContent === "Copied!");
  await buttons.nth(0).click();
  await allBack();
  const log = await page.evaluate(() => window.copyLog);
  for (let i = 0; i < count; i++) {
    const texts = log[i].map((s) => s.text);
    assert.deepEqual(texts, i === 0 ? ["Copy", "Copied!", "Copy", "Copied!", "Copy"] : ["Copy", "Copied!", "Copy"], `box ${i}`);
    assert.equal(log[i][1].color, GREEN, `box ${i}`);
    assert.notEqual(log[i][2].color, GREEN, `box ${i}`);
  }
  assert.deepEqual(page.errors, []);
});

test("Copy still works where the page has no clipboard API", async () => {
  await page.evaluate(() => {
    window.realClipboard = navigator.clipboard;
    Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined, configurable: true });
  });
  await page.evaluate(() => window.realClipboard.writeText("stale"));
  const button = page.locator("#staking-address").locator("xpath=preceding-sibling::button");
  await button.click();
  await page.waitForFunction(() => document.querySelector("#staking-address").previousElementSibling.textContent === "Copied!");
  assert.equal(await page.evaluate(() => window.realClipboard.readText()), await boxText("#staking-address"));
  assert.deepEqual(page.errors, []);
});

test("the Staking contract's address is the one the node reads, in checksum form", async () => {
  const header = fs.readFileSync(path.join(h.root, "src/consensus/consensus.h"), "utf8");
  const nodeAddress = /STAKING_CONTRACT_ADDRESS[^"]*"(0x[0-9a-fA-F]{40})"/.exec(header)[1];
  const shown = await boxText("#staking-address");
  assert.equal(shown.toLowerCase(), nodeAddress.toLowerCase());
  assert.equal(shown, ethers.getAddress(nodeAddress.toLowerCase()));
  const captions = await page.locator("#validator .caption").allTextContents();
  assert.deepEqual(captions, ["Contract address", "Contract ABI"]);
});

test("the Staking ABI is the contract's 27 entries in the standard one-line form", async () => {
  const shown = await boxText("#staking-abi");
  assert.equal(shown, stakingAbi.line());
  const abi = JSON.parse(shown);
  assert.equal(abi.length, 27);
  // A wallet or the contracts page can use it as it is.
  const iface = new ethers.Interface(abi);
  assert.equal(iface.getFunction("stake").payable, true);
  assert.deepEqual(iface.getFunction("validators").outputs.map((o) => o.name), ["stake", "rewardDebt", "pendingRewards", "active"]);
});

test("the wallet settings name the chain id the node answers", async () => {
  const text = await page.locator("#validator ol.steps > li").first().textContent();
  const chainId = Number(/chain ID\s+(\d+)/.exec(text)[1]);
  assert.equal(chainId, 787878);
  assert.equal((await node.rpc("eth_chainId")).result, "0x" + chainId.toString(16));
  assert.match(text, /VEXO Testnet/);
  assert.match(text, /RPC URL\s+https:\/\/node\.mirovane-chain\.example[,\s]/);
});

test("the documented faucet request funds the address on the node", async () => {
  const command = await boxText("#faucet-command");
  const m = /^curl -X POST https:\/\/node\.mirovane-chain\.example(\/\S+) .* -d '(.*)'$/.exec(command);
  assert.ok(m, command);
  const address = ethers.Wallet.createRandom().address;
  const reply = await node.post(m[1], JSON.parse(m[2].replace("0xYourAddress", address)));
  assert.equal(reply.success, true, JSON.stringify(reply));
  const balance = await node.rpc("eth_getBalance", [address, "latest"]);
  assert.ok(BigInt(balance.result) > 0n, JSON.stringify(balance));
});

test("the flags table lists options the node accepts", async () => {
  const rows = await page.locator("#flags tbody tr").evaluateAll((trs) =>
    trs.map((tr) => [...tr.children].map((td) => td.textContent)),
  );
  assert.deepEqual(rows, [
    ["--p2p-port", "Port other nodes connect to you on (gossip)"],
    ["--rpc-port", "HTTP API/RPC port -- wallet, explorer, light-client proofs"],
    ["--peers", "Comma-separated host:port list to dial on startup, redialed automatically if a link drops"],
    ["--data-dir", "Where the chain persists to disk. Omit for in-memory only (resets on restart)"],
    ["--genesis-staking", "Start from the genesis state that holds the Staking contract. Every node of a network that runs validators uses it, this one included"],
  ]);
  const help = spawnSync(process.env.MV_NODE_BINARY, ["--help"], { encoding: "utf8" });
  assert.equal(help.status, 0);
  for (const [flag] of rows) assert.match(help.stdout, new RegExp(`${flag}\\b`), flag);
  const full = await boxText("#full-node-command");
  assert.match(full, /^chmod \+x mirovane-chain\n\.\/mirovane-chain --p2p-port 7000 --rpc-port 8000 /);
  assert.ok(full.includes(`--peers ${PEERS} `) && full.endsWith("--data-dir ./data --genesis-staking"), full);
});

test("the one-line commands fetch the served script and run it", async () => {
  const sandbox = makeSandbox();
  try {
    const res = await fetch(node.url + "/run-node.sh");
    const served = path.join(sandbox.dir, "served.sh");
    fs.writeFileSync(served, Buffer.from(await res.arrayBuffer()));
    const env = {
      FAKE_CURL_SCRIPT: served,
      FAKE_UNAME_S: "Linux",
      FAKE_UNAME_M: "x86_64",
      FAKE_DOCKER_ACTIVE: "1",
      FAKE_CURL_LOCAL: '{"jsonrpc":"2.0","id":1,"result":"0x0"}',
    };
    const cases = [
      { box: "#validator-command", tail: ["--data-dir", "/data", "--genesis-staking", "--validator-address", "0xYourStakedAddress"] },
      { box: "#script-command", tail: ["--peers", PEERS, "--data-dir", "/data", "--genesis-staking"] },
    ];
    for (const c of cases) {
      const r = sandbox.run({ script: await boxText(c.box), env });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.lines[r.lines.length - 3], "==> Container 'vexo-node' is running.", c.box);
      const [run] = callsOf(r, "docker", "run");
      assert.deepEqual(run.slice(-c.tail.length), c.tail, c.box);
      assert.ok(callsOf(r, "curl").some((a) => a.includes("https://node.mirovane-chain.example/run-node.sh")), c.box);
    }
  } finally {
    sandbox.remove();
  }
});

test("the manual steps do what the script does", async () => {
  assert.equal(await page.locator("#manual").evaluate((d) => d.open), true); // opened above
  const steps = await page.locator("#manual pre.manual-step").allTextContents();
  assert.equal(steps.length, 3);
  const served = Buffer.from(await (await fetch(node.url + "/run-node.sh")).arrayBuffer());
  // The page says the steps work in zsh too; check that where zsh is installed.
  const shells = ["bash", "zsh"].map((s) => `/usr/bin/${s}`).filter((s) => fs.existsSync(s));
  const platforms = [
    { FAKE_UNAME_S: "Linux", FAKE_UNAME_M: "x86_64" },
    { FAKE_UNAME_S: "Linux", FAKE_UNAME_M: "aarch64" },
    { FAKE_UNAME_S: "Darwin", FAKE_UNAME_M: "arm64", FAKE_DOCKER_INFO_FAILS: "1" },
    { FAKE_UNAME_S: "Darwin", FAKE_UNAME_M: "x86_64" },
  ];
  // What a run did to Docker and the system up to starting the container, scratch paths taken out.
  const work = (r, sandbox) => {
    const upToRun = r.calls.slice(0, r.calls.findIndex((a) => a[0] === "docker" && a[1] === "run") + 1);
    const calls = upToRun
      .filter((a) => a[0] !== "uname" && !(a[0] === "docker" && a[1] === "ps"))
      .map((a) => a.map((x) => (x === r.buildContext ? "<context>" : x.replace(sandbox.work, "<cwd>"))).join(" "));
    return { calls, dockerfile: r.dockerfile };
  };
  for (const shell of shells) {
    for (const p of platforms) {
      const a = makeSandbox();
      const b = makeSandbox();
      try {
        const script = path.join(a.dir, "run-node.sh");
        fs.writeFileSync(script, served);
        const env = { ...p, FAKE_DOCKER_ACTIVE: "0", FAKE_CURL_LOCAL: '{"result":"0x0"}' };
        const name = `${path.basename(shell)} ${p.FAKE_UNAME_S} ${p.FAKE_UNAME_M}`;
        const byScript = work(a.run({ file: script, env }), a);
        const manual = b.run({ script: steps.join("\n"), env, shell });
        assert.equal(manual.status, 0, `${name}: ${manual.stderr}`);
        const byHand = work(manual, b);
        assert.ok(byScript.calls.some((c) => c.startsWith("docker run ")), name);
        assert.deepEqual(byHand.calls, byScript.calls, name);
        assert.equal(byHand.dockerfile, byScript.dockerfile, name);
      } finally {
        a.remove();
        b.remove();
      }
    }
  }
});
