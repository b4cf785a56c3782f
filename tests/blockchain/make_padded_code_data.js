// Writes fixtures/padded_code/: the data directory of a node whose build stored created code
// followed by 33 zero bytes, after one block that deploys a small contract. Run from the
// repository root with such a build's executable:
//   node tests/blockchain/make_padded_code_data.js <mirovane-chain of that build>
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { ethers } = require("ethers");
const h = require("../pages/support/harness");

// Runtime code returning 42, behind init code that copies it out.
const RUNTIME = "602a60005260206000f3";
const INIT = "600a600c600039600a6000f3" + RUNTIME;
const KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const OUT = path.join(__dirname, "fixtures/padded_code");
const FILES = ["chain.json", "state_snapshot.json", "state_snapshot.meta"];

async function main() {
  const binary = process.argv[2];
  if (!binary) throw new Error("usage: make_padded_code_data.js <mirovane-chain>");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mv-padded-"));
  const node = await h.startNode({ binary, dataDir: dir });
  try {
    // Gas price 0: the sender needs no funds.
    const wallet = new ethers.Wallet(KEY);
    const raw = await wallet.signTransaction({
      type: 0, chainId: 787878, nonce: 0, gasPrice: 0n, gasLimit: 200000n, data: "0x" + INIT,
    });
    const hash = await node.rpcResult("eth_sendRawTransaction", [raw]);
    const receipt = await node.rpcResult("eth_getTransactionReceipt", [hash]);
    if (receipt.status !== "0x1") throw new Error("deployment failed: " + JSON.stringify(receipt));
    const code = await node.rpcResult("eth_getCode", [receipt.contractAddress, "latest"]);
    if (code !== "0x" + RUNTIME + "00".repeat(33)) throw new Error("not a padding build: " + code);
    const meta = path.join(dir, "state_snapshot.meta");
    for (let i = 0; !(fs.existsSync(meta) && JSON.parse(fs.readFileSync(meta)).as_of_index === 1); ++i) {
      if (i > 600) throw new Error("no snapshot of block 1");
      await new Promise((r) => setTimeout(r, 100));
    }
    await node.stop();
    fs.mkdirSync(OUT, { recursive: true });
    for (const f of FILES) fs.copyFileSync(path.join(dir, f), path.join(OUT, f));
    // The chain file keeps room for more blocks as trailing white space, which is not needed.
    const chain = path.join(OUT, "chain.json");
    fs.writeFileSync(chain, fs.readFileSync(chain, "utf8").trimEnd());
    fs.writeFileSync(path.join(OUT, "contract.txt"),
                     `address ${receipt.contractAddress}\nruntime 0x${RUNTIME}\n`);
  } finally {
    await node.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
