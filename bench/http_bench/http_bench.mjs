// The HTTP side under load, in one run: request rates from wrk at 1, 16 and 64 clients against
// a node serving 10^4 blocks and 10^4 accounts, the latency of GET /peers and of a transfer
// while 64 clients run 30M-gas calls, the node's memory under three connection attacks, and
// the same reads against the hardhat node of node_modules.
//
// node http_bench.mjs NODE_BINARY CHAIN_MAKER
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '../..');
const require = createRequire(import.meta.url);
const { ethers } = require(path.join(root, 'node_modules/ethers'));

const [nodeBinary, chainMaker] = process.argv.slice(2);
const BLOCKS = 10_000;
const SECONDS = Number(process.env.HTTP_BENCH_SECONDS ?? 5);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'http-bench-'));
const children = [];
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  fs.rmSync(tmp, { recursive: true, force: true });
});

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function startProcess(cmd, args, opts, readyText) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  children.push(child);
  return new Promise((resolve, reject) => {
    let seen = '';
    const look = (d) => {
      seen += d;
      if (seen.includes(readyText)) resolve(child);
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', (code) => reject(new Error(`${cmd} ended (${code}): ${seen.slice(-400)}`)));
  });
}

async function rpc(port, method, params = []) {
  const r = await fetch(`http://127.0.0.1:${port}/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const j = await r.json();
  if (j.error) throw new Error(`${method}: ${j.error.message}`);
  return j.result;
}

function rssMb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

// --- wrk ---

function luaFor(name, method, body) {
  const file = path.join(tmp, `${name}.lua`);
  const lines = [`wrk.method = "${method}"`, 'wrk.headers["Content-Type"] = "application/json"'];
  if (body) lines.push(`wrk.body = [[${body}]]`);
  fs.writeFileSync(file, lines.join('\n') + '\n');
  return file;
}

function toMs(text) {
  const m = /([\d.]+)(us|ms|s)/.exec(text);
  const v = Number(m[1]);
  return m[2] === 'us' ? v / 1000 : m[2] === 's' ? v * 1000 : v;
}

function wrk(url, clients, seconds, script, { wait = true } = {}) {
  const args = ['-t', String(Math.min(clients, 4)), '-c', String(clients), '-d', `${seconds}s`,
    '--latency', '-s', script, url];
  const run = () => {
    const out = execFileSync('wrk', args, { encoding: 'utf8' });
    return {
      rps: Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]),
      p99: toMs(/\s99%\s+(\S+)/.exec(out)[1]),
      errors: /Non-2xx or 3xx responses: (\d+)/.exec(out)?.[1] ?? '0',
    };
  };
  if (wait) return run();
  return new Promise((resolve, reject) => {
    const child = spawn('wrk', args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('exit', () => {
      try {
        resolve({ rps: Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]) });
      } catch (e) {
        reject(new Error(out));
      }
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// --- an ERC20 on either node ---

const erc20 = Object.fromEntries(
  fs.readFileSync(path.join(root, 'tests/evm/execute/fixtures/erc20.txt'), 'utf8')
    .trim().split('\n').map((l) => l.split(' ')));
const deployData = (owner) =>
  '0x' + erc20.creation + ethers.AbiCoder.defaultAbiCoder().encode(['uint256'], [10n ** 24n]).slice(2);
const balanceOfData = (who) => '0x70a08231' + who.slice(2).toLowerCase().padStart(64, '0');

async function deployOnOurs(port) {
  const wallet = ethers.Wallet.createRandom();
  const faucet = await fetch(`http://127.0.0.1:${port}/evm/faucet`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ to: wallet.address }),
  }).then((r) => r.json());
  if (!faucet.success) throw new Error(JSON.stringify(faucet));
  const raw = await wallet.signTransaction({
    type: 0, chainId: 787878, nonce: 0, gasPrice: 1_000_000_000n, gasLimit: 3_000_000n,
    data: deployData(wallet.address),
  });
  const hash = await rpc(port, 'eth_sendRawTransaction', [raw]);
  const receipt = await rpc(port, 'eth_getTransactionReceipt', [hash]);
  return { token: receipt.contractAddress, holder: wallet.address };
}

async function deployOnHardhat(port) {
  const provider = new ethers.JsonRpcProvider(`http://127.0.0.1:${port}`, undefined, { staticNetwork: true });
  const signer = await provider.getSigner(0);
  const tx = await signer.sendTransaction({ data: deployData(signer.address) });
  const receipt = await tx.wait();
  provider.destroy();
  return { token: receipt.contractAddress, holder: signer.address };
}

// --- connection attacks ---

function connect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => resolve(s));
    s.on('error', () => {});
  });
}

async function attack(name, pid, port, count, start) {
  const before = rssMb(pid);
  const sockets = [];
  for (let i = 0; i < count; ++i) {
    const s = await connect(port);
    s.closedByServer = false;
    s.on('close', () => (s.closedByServer = true));
    start(s);
    sockets.push(s);
  }
  await sleep(1500);
  const peak = rssMb(pid);
  const open = sockets.filter((s) => !s.closedByServer).length;
  const answered = await fetch(`http://127.0.0.1:${port}/peers`).then((r) => r.text()).catch(() => 'no');
  for (const s of sockets) s.destroy();
  await sleep(500);
  return { name, count, open, before, peak, answered: answered === '0' };
}

// --- the run ---

async function main() {
  const dataDir = path.join(tmp, 'data');
  execFileSync(chainMaker, [dataDir, String(BLOCKS)], { stdio: 'inherit' });
  const port = await freePort();
  const node = await startProcess(nodeBinary,
    ['--data-dir', dataDir, '--rpc-port', String(port), '--p2p-port', String(await freePort())],
    {}, '[api] RPC listening');
  const tip = Number(await rpc(port, 'eth_blockNumber'));
  const ours = await deployOnOurs(port);
  const url = `http://127.0.0.1:${port}`;

  const scripts = {
    chainId: luaFor('chainId', 'POST', JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_chainId', params: [] })),
    blockNumber: luaFor('blockNumber', 'POST', JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_blockNumber', params: [] })),
    get: luaFor('get', 'GET'),
  };
  const balanceScript = (t) => luaFor(`balance-${t.token}`, 'POST', JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'eth_call', params: [{ to: t.token, data: balanceOfData(t.holder) }, 'latest'] }));
  scripts.balanceOf = balanceScript(ours);

  console.log(`node at tip ${tip}; ERC20 at ${ours.token}; ${SECONDS} s per cell`);
  const levels = [1, 16, 64];
  const rows = [
    ['eth_chainId', url + '/', scripts.chainId],
    ['eth_blockNumber', url + '/', scripts.blockNumber],
    ['GET /state', url + '/state', scripts.get],
    ['eth_call balanceOf', url + '/', scripts.balanceOf],
  ];
  // Its rate is mostly a matter of how many bytes each answer carries.
  const stateBytes = (await fetch(url + '/state').then((r) => r.arrayBuffer())).byteLength;
  const table = {};
  for (const [name, target, script] of rows) {
    table[name] = levels.map((c) => wrk(target, c, SECONDS, script).rps);
  }

  // Long calls: a creation whose init code loops until its 30M gas are spent.
  const loop = luaFor('loop', 'POST', JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_call', params: [{ data: '0x5b600056' }] }));
  const transfer = luaFor('transfer', 'POST', JSON.stringify({ from: 'bench-bank', to: 'bench-sink', amount: 1 }));
  const quietPeers = wrk(url + '/peers', 1, SECONDS, scripts.get);
  const quietTransfer = wrk(url + '/transfer', 1, SECONDS, transfer);
  const load = wrk(url + '/', 64, 3 * SECONDS + 4, loop, { wait: false });
  await sleep(2000);
  const loadedPeers = wrk(url + '/peers', 1, SECONDS, scripts.get);
  const loadedTransfer = wrk(url + '/transfer', 1, SECONDS, transfer);
  const calls = await load;

  // Connection attacks on the node as it runs, then on one started with 256 descriptors.
  const attacks = [];
  attacks.push(await attack('400 idle connections', node.pid, port, 400, () => {}));
  const partial = 'POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n';
  attacks.push(await attack('250 partial 2 MiB bodies', node.pid, port, 250, (s) => {
    s.write(partial);
    s.write(Buffer.alloc(2097152 - 1, 'a'));
  }));
  attacks.push(await attack('40 unread GET /chain', node.pid, port, 40, (s) => {
    s.pause();
    s.write('GET /chain HTTP/1.1\r\nHost: x\r\n\r\n');
  }));
  const smallPort = await freePort();
  const small = await startProcess('prlimit', ['--nofile=256:256', nodeBinary,
    '--data-dir', dataDir, '--rpc-port', String(smallPort), '--p2p-port', String(await freePort())],
  {}, '[api] RPC listening');
  attacks.push(await attack('400 idle, 256 descriptors', small.pid, smallPort, 400, () => {}));

  // The hardhat node, in the same run.
  const hhDir = path.join(tmp, 'hardhat');
  fs.mkdirSync(hhDir);
  fs.writeFileSync(path.join(hhDir, 'hardhat.config.js'), 'module.exports = { solidity: "0.8.28" };\n');
  // Hardhat runs only from a project that has it installed locally.
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(hhDir, 'node_modules'));
  const hhPort = await freePort();
  await startProcess(process.execPath,
    [path.join(hhDir, 'node_modules/hardhat/internal/cli/cli.js'), 'node', '--hostname', '127.0.0.1', '--port', String(hhPort)],
    { cwd: hhDir, env: { ...process.env, HARDHAT_DISABLE_TELEMETRY_PROMPT: 'true' } },
    'Started HTTP and WebSocket JSON-RPC server');
  const theirs = await deployOnHardhat(hhPort);
  const hhUrl = `http://127.0.0.1:${hhPort}/`;
  const hh = {
    eth_blockNumber: levels.map((c) => wrk(hhUrl, c, SECONDS, scripts.blockNumber).rps),
    'eth_call balanceOf': levels.map((c) => wrk(hhUrl, c, SECONDS, balanceScript(theirs)).rps),
  };

  const f = (v) => v.toFixed(0).padStart(9);
  console.log('\nrequests/s        clients:        1       16       64');
  for (const [name, v] of Object.entries(table)) console.log(`${name.padEnd(28)}${v.map(f).join('')}`);
  for (const [name, v] of Object.entries(hh)) console.log(`${('hardhat ' + name).padEnd(28)}${v.map(f).join('')}`);
  const c64 = table.eth_chainId[2];
  console.log(`\nGET /state answers ${stateBytes} bytes`);
  console.log('at 64 clients, as a share of eth_chainId:');
  console.log(`  eth_blockNumber ${(table.eth_blockNumber[2] / c64).toFixed(2)}   GET /state ${(table['GET /state'][2] / c64).toFixed(2)}   (goal >= 0.67)`);
  console.log('ours over hardhat, clients 1 / 16 / 64 (goal >= 10):');
  for (const name of Object.keys(hh))
    console.log(`  ${name.padEnd(20)} ${levels.map((_, i) => (table[name][i] / hh[name][i]).toFixed(1)).join(' / ')}`);
  console.log(`\nwhile 64 clients run 30M-gas eth_calls (${calls.rps.toFixed(1)} calls/s answered or refused):`);
  console.log(`  GET /peers p99      ${loadedPeers.p99.toFixed(2)} ms (idle ${quietPeers.p99.toFixed(2)} ms; goal < 50)`);
  console.log(`  POST /transfer p99  ${loadedTransfer.p99.toFixed(2)} ms (idle ${quietTransfer.p99.toFixed(2)} ms; goal < 100)`);
  console.log('\nconnection attacks: node RSS before -> with the attack open (MB), connections kept open');
  for (const a of attacks)
    console.log(`  ${a.name.padEnd(28)} ${a.before.toFixed(0)} -> ${a.peak.toFixed(0)} MB, ${a.open}/${a.count} open, a new connection answered: ${a.answered}`);
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
