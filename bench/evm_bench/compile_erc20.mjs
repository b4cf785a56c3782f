// Compiles erc20_loop.sol with the solc of node_modules and writes the runtime bytecode of both
// contracts to erc20_loop.txt ("<name> <hex>" per line), which workloads.cpp reads.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { compileFile, solc } = require(path.join(here, '../../scripts/solc.js'));

const contracts = compileFile(here, 'erc20_loop.sol', ['evm.deployedBytecode.object']);
const lines = ['Token', 'Driver'].map((n) => `${n} ${contracts[n].evm.deployedBytecode.object}`);
fs.writeFileSync(path.join(here, 'erc20_loop.txt'), lines.join('\n') + '\n');
console.log(`solc ${solc.version()}: wrote erc20_loop.txt`);
