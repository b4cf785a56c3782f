// Compiles Staking.sol with solc from npm and writes fixtures/staking.txt: "key hex" lines with
// the creation code, the runtime code and the selectors used by the tests.
// Run from the repository root: node tests/consensus/make_staking.js
const fs = require('fs');
const path = require('path');
const solc = require('solc');

const source = fs.readFileSync(path.join(__dirname, 'Staking.sol'), 'utf8');
const input = {
  language: 'Solidity',
  sources: { 'Staking.sol': { content: source } },
  settings: {
    optimizer: { enabled: true, runs: 200 },
    outputSelection: { '*': { '*': ['evm.bytecode.object', 'evm.deployedBytecode.object',
                                    'evm.methodIdentifiers', 'storageLayout'] } },
  },
};
const out = JSON.parse(solc.compile(JSON.stringify(input)));
for (const e of out.errors || []) if (e.severity === 'error') throw new Error(e.formattedMessage);
const c = out.contracts['Staking.sol'].Staking;
// The node reads fixed slots; refuse to write a fixture whose layout moved.
const slots = Object.fromEntries(c.storageLayout.storage.map((s) => [s.label, s.slot]));
if (slots.validators !== '4' || slots.validatorList !== '5') throw new Error('layout moved');
const lines = [
  'solc ' + solc.version(),
  'creation ' + c.evm.bytecode.object,
  'runtime ' + c.evm.deployedBytecode.object,
];
for (const [sig, id] of Object.entries(c.evm.methodIdentifiers)) lines.push(sig + ' ' + id);
fs.writeFileSync(path.join(__dirname, 'fixtures', 'staking.txt'), lines.join('\n') + '\n');
