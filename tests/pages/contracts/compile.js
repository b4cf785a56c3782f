// Compiles the contracts of this directory with solc from node_modules.
// Run from anywhere: node tests/pages/contracts/compile.js
// writes the ready-made token's ABI and creation code into static/contracts.html, replacing the
// lines that start "const ERC20_ABI = " and "const ERC20_BYTECODE = ". The page test compiles
// again and compares, so the carried bytes always come from Erc20.sol.
"use strict";
const fs = require("node:fs");
const path = require("node:path");

const root = path.resolve(__dirname, "../../..");
const { compileFile, solc } = require(path.join(root, "scripts/solc.js"));

// Returns { ContractName: { abi, bytecode ("0x..."), runtime ("0x...") } } for one .sol file here.
function compile(file) {
  const outputs = ["abi", "evm.bytecode.object", "evm.deployedBytecode.object"];
  const contracts = compileFile(__dirname, file, outputs);
  const result = {};
  for (const [name, c] of Object.entries(contracts)) {
    result[name] = {
      abi: c.abi,
      bytecode: "0x" + c.evm.bytecode.object,
      runtime: "0x" + c.evm.deployedBytecode.object,
    };
  }
  return result;
}

function pageConstants() {
  const token = compile("Erc20.sol").Erc20;
  return {
    abi: `const ERC20_ABI = ${JSON.stringify(token.abi)};`,
    bytecode: `const ERC20_BYTECODE = "${token.bytecode}";`,
  };
}

if (require.main === module) {
  const pagePath = path.join(root, "static/contracts.html");
  const consts = pageConstants();
  let page = fs.readFileSync(pagePath, "utf8");
  const swap = (prefix, line) => {
    const re = new RegExp(`^(\\s*)${prefix}.*$`, "m");
    if (!re.test(page)) throw new Error(`no line starting "${prefix}" in ${pagePath}`);
    page = page.replace(re, (_, indent) => indent + line);
  };
  swap("const ERC20_ABI = ", consts.abi);
  swap("const ERC20_BYTECODE = ", consts.bytecode);
  fs.writeFileSync(pagePath, page);
  console.log(`solc ${solc.version()}: wrote the token's ABI and creation code into ${pagePath}`);
}

module.exports = { compile, pageConstants };
