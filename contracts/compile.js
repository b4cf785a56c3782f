// Compiles Staking.sol with solc from node_modules and writes its runtime code, the code that a
// node started with --genesis-staking holds at the Staking address, to staking-runtime.hex (hex
// digits on one line). The build carries that file; a test compiles again and compares.
// Run from anywhere: node contracts/compile.js
"use strict";
const fs = require("node:fs");
const path = require("node:path");

const { compileFile, solc } = require("../scripts/solc.js");
const RUNTIME_FILE = path.join(__dirname, "staking-runtime.hex");
const SOLC_VERSION = "0.8.28";

// The storage slots the node reads; a layout where they moved must never be carried.
const NODE_SLOTS = { validators: "4", validatorList: "5" };
const RECORD_FIELDS = ["stake", "rewardDebt", "pendingRewards", "active"];

function compile() {
  if (!solc.version().startsWith(SOLC_VERSION + "+"))
    throw new Error(`solc ${SOLC_VERSION} expected, found ${solc.version()}`);
  const outputs = ["abi", "evm.deployedBytecode.object", "storageLayout"];
  const c = compileFile(__dirname, "Staking.sol", outputs).Staking;
  const layout = c.storageLayout;
  for (const [label, slot] of Object.entries(NODE_SLOTS)) {
    const entry = layout.storage.find((s) => s.label === label);
    if (!entry || entry.slot !== slot || entry.offset !== 0)
      throw new Error(`${label} must sit at slot ${slot}`);
  }
  const mapping = layout.types[layout.storage.find((s) => s.label === "validators").type];
  const record = layout.types[mapping.value].members;
  record.forEach((m, i) => {
    if (m.label !== RECORD_FIELDS[i] || m.slot !== String(i) || m.offset !== 0)
      throw new Error(`record word ${i} must be ${RECORD_FIELDS[i]}`);
  });
  return { abi: c.abi, runtime: c.evm.deployedBytecode.object };
}

function readCarried() {
  return fs.readFileSync(RUNTIME_FILE, "utf8").trim();
}

if (require.main === module) {
  const { runtime } = compile();
  fs.writeFileSync(RUNTIME_FILE, runtime + "\n");
  console.log(`solc ${solc.version()}: wrote ${runtime.length / 2} bytes of runtime code to ${RUNTIME_FILE}`);
}

module.exports = { compile, readCarried, RUNTIME_FILE };
