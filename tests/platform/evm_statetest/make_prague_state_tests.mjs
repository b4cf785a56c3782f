// Writes prague_state_tests.json: state tests whose expected roots come from @ethereumjs/vm, an
// EVM independent of ours, under both Cancun and Prague rules. The cases are where the two rule
// sets part for plain transactions: the calldata floor (long call data to an account without
// code and to contracts, also after a refund) and the BLS12-381 precompiles.
// Run from the repository root: node tests/platform/evm_statetest/make_prague_state_tests.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const mods = path.join(here, '../../../node_modules');
const load = (p) => import(path.join(mods, p));
const { createVM, runTx } = await load('@ethereumjs/vm/dist/esm/index.js');
const { Common, Mainnet, Hardfork } = await load('@ethereumjs/common/dist/esm/index.js');
const { createBlock } = await load('@ethereumjs/block/dist/esm/index.js');
const { createLegacyTx, createFeeMarket1559Tx } = await load('@ethereumjs/tx/dist/esm/index.js');
const { RLP } = await load('@ethereumjs/rlp/dist/esm/index.js');
const util = await load('@ethereumjs/util/dist/esm/index.js');
const { bls12_381: bls } = await load('@noble/curves/bls12-381.js');
const { keccak_256 } = await load('@noble/hashes/sha3.js');

const { createAddressFromString, createAccount, hexToBytes, bytesToHex, privateToAddress } = util;
const hex = (b) => bytesToHex(b);
const word = (n, bytes = 32) => n.toString(16).padStart(bytes * 2, '0');

// ---- accounts ----
const secretKey = '0x45a915e4d060149eb4365960e6a7a45f334393093061116b197e3240065ff2d8';
const sender = hex(privateToAddress(hexToBytes(secretKey)));
const coinbase = '0x2adc25665018aa1fe0e6bc666dac8fc2697ff9ba';
const plainAccount = '0x00000000000000000000000000000000000c0de0';
const storesSize = '0x00000000000000000000000000000000000c0de1';
const clearsSlot = '0x00000000000000000000000000000000000c0de2';
const forwarder = '0x00000000000000000000000000000000000c0de3';

// A tiny assembler: names of the few opcodes used, numbers become PUSH1.
const OP = {
  STOP: 0x00, SUB: 0x03, KECCAK256: 0x20, CALLDATALOAD: 0x35, CALLDATASIZE: 0x36,
  CALLDATACOPY: 0x37, RETURNDATASIZE: 0x3d, RETURNDATACOPY: 0x3e, SSTORE: 0x55, GAS: 0x5a,
  DUP1: 0x80, DUP3: 0x82, LOG1: 0xa1, STATICCALL: 0xfa,
};
const asm = (...items) =>
  '0x' + items.map((i) => (typeof i === 'number' ? '60' + word(i, 1) : word(OP[i], 1))).join('');

// Stores the call data's size in slot 0.
const storesSizeCode = asm('CALLDATASIZE', 0, 'SSTORE', 'STOP');
// Clears slot 1, which the pre state fills: a refund that the floor may take back.
const clearsSlotCode = asm(0, 1, 'SSTORE', 'STOP');
// Calls the address in the first call data word with the rest as input; keeps the success flag
// (slot 0), the output's size (slot 1) and hash (slot 2), and logs the output with the flag.
const forwarderCode = asm(
  32, 'CALLDATASIZE', 'SUB',
  'DUP1', 32, 0, 'CALLDATACOPY',
  0, 0, 'DUP3', 0, 0, 'CALLDATALOAD', 'GAS', 'STATICCALL',
  'DUP1', 0, 'SSTORE',
  'RETURNDATASIZE', 1, 'SSTORE',
  'RETURNDATASIZE', 0, 0, 'RETURNDATACOPY',
  'RETURNDATASIZE', 0, 'KECCAK256', 2, 'SSTORE',
  'DUP1', 'RETURNDATASIZE', 0, 'LOG1',
  'STOP');

const pre = {
  [sender]: { balance: '0x0de0b6b3a7640000', nonce: '0x00', code: '0x', storage: {} },
  [coinbase]: { balance: '0x00', nonce: '0x01', code: '0x', storage: {} },
  [plainAccount]: { balance: '0x01', nonce: '0x00', code: '0x', storage: {} },
  [storesSize]: { balance: '0x00', nonce: '0x01', code: storesSizeCode, storage: {} },
  [clearsSlot]: { balance: '0x00', nonce: '0x01', code: clearsSlotCode, storage: { '0x01': '0x07' } },
  [forwarder]: { balance: '0x00', nonce: '0x01', code: forwarderCode, storage: {} },
};

const env = {
  currentCoinbase: coinbase,
  currentGasLimit: '0x05f5e100',
  currentNumber: '0x01',
  currentTimestamp: '0x03e8',
  currentBaseFee: '0x0a',
  currentDifficulty: '0x00',
  currentRandom: '0x' + word(0x2a),
  currentExcessBlobGas: '0x00',
};

// ---- BLS12-381 inputs: field elements as 64 bytes, points as their coordinates ----
const fp = (n) => word(n, 64);
const g1 = (p) => (p.is0() ? fp(0n) + fp(0n) : fp(p.toAffine().x) + fp(p.toAffine().y));
const g2 = (p) => {
  if (p.is0()) return fp(0n).repeat(4);
  const { x, y } = p.toAffine();
  return fp(x.c0) + fp(x.c1) + fp(y.c0) + fp(y.c1);
};
const G1 = bls.G1.Point.BASE;
const G2 = bls.G2.Point.BASE;
const precompile = (n) => word(n);
const offCurve = fp(G1.toAffine().x) + fp(G1.toAffine().y + 1n);
const blsCalls = [
  precompile(0x0b) + g1(G1) + g1(G1.multiply(2n)),  // G1ADD
  precompile(0x0b) + g1(G1) + g1(G1.negate()),  // G1ADD to the point at infinity
  precompile(0x0b) + offCurve + g1(G1),  // G1ADD of a point not on the curve: fails
  precompile(0x0c) + g1(G1) + word(5n) + g1(G1.multiply(3n)) + word(7n),  // G1MSM
  precompile(0x0d) + g2(G2) + g2(G2.multiply(5n)),  // G2ADD
  precompile(0x0e) + g2(G2) + word(11n),  // G2MSM
  precompile(0x0f) + g1(G1) + g2(G2) + g1(G1.negate()) + g2(G2),  // pairing check: holds
  precompile(0x0f) + g1(G1) + g2(G2),  // pairing check: does not hold
  precompile(0x10) + fp(123456789n),  // MAP_FP_TO_G1
  precompile(0x11) + fp(3n) + fp(4n),  // MAP_FP2_TO_G2
].map((s) => '0x' + s);

const nonzero = (n) => '0x' + 'a5'.repeat(n);
const zeros = (n) => '0x' + '00'.repeat(n);
const mixed = (n) => '0x' + Array.from({ length: n }, (_, i) => (i % 3 ? '00' : '7f')).join('');

// name, recipient, call data table, transaction kind
const tests = [
  ['calldataFloorToAccountWithoutCode', plainAccount,
    [nonzero(4096), zeros(8192), mixed(3000)], 'legacy'],
  // Short call data: the execution's gas decides in both rule sets; long: the floor does.
  ['calldataFloorToContract', storesSize, [nonzero(64), nonzero(4000), mixed(6000)], '1559'],
  // Before the refund the gas used is above the floor, after it below.
  ['calldataFloorAfterRefund', clearsSlot, [nonzero(100)], 'legacy'],
  ['blsPrecompiles', forwarder, blsCalls, '1559'],
];

const gasLimit = 3_000_000n;
const txFields = (kind, to, data) => {
  const common = {
    nonce: '0x00', gasLimit: ['0x' + gasLimit.toString(16)], value: ['0x01'], data, to,
    secretKey, sender,
  };
  return kind === 'legacy'
    ? { ...common, gasPrice: '0x14' }
    : { ...common, maxFeePerGas: '0x1e', maxPriorityFeePerGas: '0x03' };
};

async function run(fork, kind, to, data) {
  const common = new Common({ chain: Mainnet, hardfork: fork });
  const vm = await createVM({ common });
  const sm = vm.stateManager;
  for (const [a, acc] of Object.entries(pre)) {
    const address = createAddressFromString(a);
    await sm.putAccount(address, createAccount({ nonce: BigInt(acc.nonce), balance: BigInt(acc.balance) }));
    if (acc.code !== '0x') await sm.putCode(address, hexToBytes(acc.code));
    for (const [k, v] of Object.entries(acc.storage))
      await sm.putStorage(address, util.setLengthLeft(hexToBytes(k), 32), hexToBytes(v));
  }
  const block = createBlock({
    header: {
      number: BigInt(env.currentNumber), timestamp: BigInt(env.currentTimestamp),
      coinbase: env.currentCoinbase, gasLimit: BigInt(env.currentGasLimit),
      baseFeePerGas: BigInt(env.currentBaseFee), difficulty: 0n, mixHash: env.currentRandom,
      excessBlobGas: 0n,
    },
  }, { common });
  const fields = { nonce: 0n, gasLimit, value: 1n, data, to };
  const unsigned = kind === 'legacy'
    ? createLegacyTx({ ...fields, gasPrice: 0x14n }, { common })
    : createFeeMarket1559Tx({ ...fields, maxFeePerGas: 0x1en, maxPriorityFeePerGas: 3n, chainId: 1n },
      { common });
  const tx = unsigned.sign(hexToBytes(secretKey));
  const r = await runTx(vm, { tx, block });
  const logs = r.execResult.logs ?? [];
  return {
    hash: hex(await sm.getStateRoot()),
    logs: hex(keccak_256(RLP.encode(logs))),
    gasUsed: r.totalGasSpent,
  };
}

const out = {};
for (const [name, to, datas, kind] of tests) {
  const post = { Cancun: [], Prague: [] };
  for (const [fork, key] of [[Hardfork.Cancun, 'Cancun'], [Hardfork.Prague, 'Prague']]) {
    for (let d = 0; d < datas.length; d++) {
      const r = await run(fork, kind, to, datas[d]);
      post[key].push({ hash: r.hash, logs: r.logs, indexes: { data: d, gas: 0, value: 0 } });
      console.log(`${name}/d${d} ${key}: gas used ${r.gasUsed}`);
    }
  }
  out[name] = {
    _info: { comment: 'made by make_prague_state_tests.mjs with @ethereumjs/vm 10.1.3' },
    env, pre, transaction: txFields(kind, to, datas), post,
  };
}
fs.writeFileSync(path.join(here, 'prague_state_tests.json'), JSON.stringify(out, null, 2) + '\n');
