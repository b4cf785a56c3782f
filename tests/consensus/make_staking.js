// Compiles Staking.sol with solc from npm and writes fixtures/staking.txt: "key hex" lines with
// the creation code, the runtime code and the selectors used by the tests.
// Run from the repository root: node tests/consensus/make_staking.js
const fs = require('fs');
const path = require('path');
const { compileFile, solc } = require('../../scripts/solc.js');

const c = compileFile(__dirname, 'Staking.sol', ['evm.bytecode.object', 'evm.deployedBytecode.object',
                                                'evm.methodIdentifiers', 'storageLayout']).Staking;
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
