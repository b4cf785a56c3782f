// scripts/setup started twice at once, as `make run` and `make test` together start it, in a
// scratch checkout with a fake dpkg-query (every package installed) and a fake npm whose `ci`
// empties and refills node_modules slowly and fails as the real one does when another `ci` works
// in the same directory. Nothing is installed for real.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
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

function runSetup(log) {
  return new Promise((resolve) => {
    const child = spawn("bash", [path.join(checkout, "scripts/setup")], {
      env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, FAKE_LOG: log },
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
  const [a, b] = await Promise.all([runSetup(log), runSetup(log)]);
  assert.equal(a.code, 0, a.output);
  assert.equal(b.code, 0, b.output);
  assert.deepEqual(fs.readFileSync(log, "utf8").split("\n").filter(Boolean), ["ci"]);
  assert.equal(
    fs.readFileSync(path.join(checkout, "node_modules/.setup-stamp"), "utf8"),
    fs.readFileSync(path.join(checkout, "package-lock.json"), "utf8"),
  );
});
