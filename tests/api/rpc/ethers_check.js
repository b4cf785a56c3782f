// Reads the chain id and one balance through the ethers provider, as wallet pages do.
// Usage: node ethers_check.js <repository root> <node URL> <address>
const [root, url, address] = process.argv.slice(2);
const { JsonRpcProvider } = require(root + "/node_modules/ethers");

(async () => {
  // The node serves single requests only, never JSON-RPC batches.
  const provider = new JsonRpcProvider(url, undefined, { batchMaxCount: 1 });
  const network = await provider.getNetwork();
  const balance = await provider.getBalance(address);
  const block = await provider.getBlockNumber();
  console.log(`chainId=${network.chainId} balance=${balance} block=${block}`);
  provider.destroy();
})().catch((e) => {
  console.log(`error: ${e.message}`);
  process.exit(1);
});
