// The Staking contract's carried runtime code is what contracts/Staking.sol compiles to, and its
// interface is the one the run-a-node page publishes, entry for entry and in the page's order.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { compile, readCarried } = require("../../contracts/compile.js");

const root = path.resolve(__dirname, "../..");
const built = compile();

// The page writes the ABI the way Python's json.dumps with sorted keys does.
function pageForm(value) {
  if (Array.isArray(value)) return "[" + value.map(pageForm).join(", ") + "]";
  if (value && typeof value === "object")
    return "{" + Object.keys(value).sort().map((k) => JSON.stringify(k) + ": " + pageForm(value[k])).join(", ") + "}";
  return JSON.stringify(value);
}

test("the carried runtime code is a fresh compilation of Staking.sol", () => {
  assert.match(readCarried(), /^[0-9a-f]+$/);
  assert.equal(readCarried(), built.runtime);
});

test("the ABI is the run-a-node page's, as the page shows it", () => {
  const page = fs.readFileSync(path.join(root, "static/run-a-node.html"), "utf8");
  const shown = /<pre id="staking-abi">(.*?)<\/pre>/s.exec(page);
  assert.ok(shown, "the page shows no Staking ABI");
  assert.equal(built.abi.length, 27);
  assert.equal(pageForm(built.abi), shown[1]);
});
