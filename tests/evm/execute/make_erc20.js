// Compiles Token.sol with solc from npm and writes fixtures/erc20.txt: "key hex" lines with the
// creation code, the runtime code and the selectors used by the tests.
// Run from the repository root: node tests/evm/execute/make_erc20.js
const fs = require('fs');
const path = require('path');
const { compileFile, solc } = require('../../../scripts/solc.js');

const c = compileFile(__dirname, 'Token.sol', ['evm.bytecode.object', 'evm.deployedBytecode.object',
                                              'evm.methodIdentifiers']).Token;
const lines = [
  'solc ' + solc.version(),
  'creation ' + c.evm.bytecode.object,
  'runtime ' + c.evm.deployedBytecode.object,
];
for (const [sig, id] of Object.entries(c.evm.methodIdentifiers)) lines.push(sig + ' ' + id);
fs.writeFileSync(path.join(__dirname, 'fixtures', 'erc20.txt'), lines.join('\n') + '\n');
