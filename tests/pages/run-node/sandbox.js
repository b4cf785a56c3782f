// Runs shell text with Bash in a scratch directory whose PATH holds only the fake tools of bin/
// and the few real ones the node script may use, so no Docker, service or network is touched.
"use strict";
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const FAKES = ["docker", "curl", "uname", "systemctl", "sudo", "open", "sleep"];
const REAL = ["bash", "sed", "grep", "awk", "mktemp", "rm", "mkdir", "cat", "cp"];

function which(tool) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const p = path.join(dir, tool);
    if (dir && fs.existsSync(p)) return p;
  }
  throw new Error(`${tool} is not on the PATH`);
}

// `without` leaves fake tools out of the PATH (for example "docker" to play a machine without it).
function makeSandbox({ without = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mv-run-node-"));
  const bin = path.join(dir, "bin");
  const state = path.join(dir, "state");
  const work = path.join(dir, "work");
  const tmp = path.join(dir, "tmp");
  for (const d of [bin, state, work, tmp]) fs.mkdirSync(d);
  const fakes = path.join(__dirname, "bin");
  fs.symlinkSync(path.join(fakes, "log.sh"), path.join(bin, "log.sh"));
  for (const t of FAKES) if (!without.includes(t)) fs.symlinkSync(path.join(fakes, t), path.join(bin, t));
  for (const t of REAL) fs.symlinkSync(which(t), path.join(bin, t));
  const log = path.join(state, "calls.log");
  fs.writeFileSync(log, "");

  return {
    dir,
    work,
    tmp,
    // Runs `file` (or the text `script`) with Bash, or with `shell`; `env` sets the FAKE_* answers.
    run({ file, script, args = [], env = {}, shell = which("bash") }) {
      const shellArgs = file ? [file, ...args] : ["-c", script, "sh", ...args];
      const r = spawnSync(shell, shellArgs, {
        cwd: work,
        env: { PATH: bin, HOME: work, TMPDIR: tmp, FAKE_LOG: log, FAKE_STATE: state, ...env },
        encoding: "utf8",
        timeout: 60000,
      });
      const read = (name) => {
        const p = path.join(state, name);
        return fs.existsSync(p) ? fs.readFileSync(p, "utf8") : null;
      };
      const calls = fs
        .readFileSync(log, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((l) => l.split("\t"));
      const result = {
        status: r.status,
        stdout: r.stdout,
        stderr: r.stderr,
        lines: r.stdout.split("\n").filter((l, i, all) => l !== "" || i < all.length - 1),
        calls,
        dockerfile: read("Dockerfile"),
        buildContext: (read("build-context") || "").trim(),
      };
      // Each run starts from fresh counters and an empty log.
      fs.writeFileSync(log, "");
      for (const f of fs.readdirSync(state)) if (f !== "calls.log") fs.rmSync(path.join(state, f));
      return result;
    },
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

// The arguments of every call of `tool` whose first argument is `sub` (any when omitted).
function callsOf(result, tool, sub) {
  return result.calls
    .filter((c) => c[0] === tool && (sub === undefined || c[1] === sub))
    .map((c) => c.slice(1));
}

module.exports = { makeSandbox, callsOf };
