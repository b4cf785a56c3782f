// The one way this project compiles Solidity: solc from node_modules, the optimizer on at 200
// runs, the Cancun EVM, and only the outputs asked for. An error throws with solc's own messages.
"use strict";
const fs = require("node:fs");
const path = require("node:path");

const solc = require(path.join(__dirname, "..", "node_modules/solc"));

// The contracts of `file` in `dir`, by name, as solc writes them.
function compileFile(dir, file, outputs) {
  const input = {
    language: "Solidity",
    sources: { [file]: { content: fs.readFileSync(path.join(dir, file), "utf8") } },
    settings: {
      optimizer: { enabled: true, runs: 200 },
      evmVersion: "cancun",
      outputSelection: { "*": { "*": outputs } },
    },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (out.errors || []).filter((e) => e.severity === "error");
  if (errors.length) throw new Error(errors.map((e) => e.formattedMessage).join("\n"));
  return out.contracts[file];
}

module.exports = { compileFile, solc };
