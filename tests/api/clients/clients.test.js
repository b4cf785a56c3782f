// ethers, viem and web3, each used as its documentation shows, against one real node: chain
// reads, a faucet grant, token deployments, a transfer and its log, a value transfer, log
// queries and a reverting call whose reason the library decodes itself.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const h = require("../../pages/support/harness.js");
const { compile } = require("../../pages/contracts/compile.js");

const lib = (name) => require(path.join(h.root, "node_modules", name));
const ethers = lib("ethers");
const viem = lib("viem");
const viemAccounts = lib("viem/accounts");
const { Web3 } = lib("web3");

const CHAIN_ID = 787878;
const TOKEN = compile("Erc20.sol").Erc20;
const SUPPLY = 1000000n;
const RECIPIENT = "0x00000000000000000000000000000000000000a1";

let node;

before(async () => {
  node = await h.startNode();
});

after(async () => {
  if (node) await node.stop();
});

async function fund(address) {
  const reply = await node.post("/evm/faucet", { to: address });
  assert.equal(reply.success, true, JSON.stringify(reply));
}

const transferTopic = ethers.id("Transfer(address,address,uint256)");

// ethers answers an identical request from its own cache for 250 ms; a chain that makes a block
// at once would otherwise see the same pending nonce twice.
const pastRequestCache = () => new Promise((r) => setTimeout(r, 300));

test("ethers: a stock JsonRpcProvider and a Wallet", async () => {
  const provider = new ethers.JsonRpcProvider(node.url);
  try {
    assert.equal((await provider.getNetwork()).chainId, BigInt(CHAIN_ID));
    const height = await provider.getBlockNumber();
    const block = await provider.getBlock(height);
    assert.equal(block.number, height);
    assert.equal((await provider.getBlock(0)).number, 0);

    const wallet = ethers.Wallet.createRandom().connect(provider);
    await fund(wallet.address);
    assert.ok((await provider.getBalance(wallet.address)) > 0n);

    const factory = new ethers.ContractFactory(TOKEN.abi, TOKEN.bytecode, wallet);
    const token = await factory.deploy("Ethers Token", "ETK", SUPPLY);
    await token.waitForDeployment();
    assert.equal(await token.getAddress(), ethers.getCreateAddress({ from: wallet.address, nonce: 0 }));

    await pastRequestCache();
    const second = await factory.deploy("Second", "SND", 1n);
    await second.waitForDeployment();
    assert.equal(await second.getAddress(), ethers.getCreateAddress({ from: wallet.address, nonce: 1 }));
    const deployTx = await provider.getTransaction(second.deploymentTransaction().hash);
    assert.equal(deployTx.nonce, 1);
    assert.equal(deployTx.data, (await factory.getDeployTransaction("Second", "SND", 1n)).data);
    assert.equal(deployTx.to, null);
    // The answered fields are the signed ones: serialised again they hash to the same hash.
    assert.equal(ethers.Transaction.from(deployTx).hash, deployTx.hash);

    await pastRequestCache();
    const sent = await token.transfer(RECIPIENT, 5n);
    const receipt = await sent.wait();
    assert.equal(receipt.status, 1);
    const parsed = receipt.logs.map((l) => token.interface.parseLog(l)).filter(Boolean);
    assert.equal(parsed.length, 1);
    assert.equal(parsed[0].name, "Transfer");
    assert.equal(parsed[0].args.to, ethers.getAddress(RECIPIENT));
    assert.equal(parsed[0].args.value, 5n);
    assert.equal(await token.balanceOf(RECIPIENT), 5n);

    await pastRequestCache();
    const value = await wallet.sendTransaction({ to: RECIPIENT, value: 777n });
    await value.wait();
    const valueTx = await provider.getTransaction(value.hash);
    assert.equal(valueTx.value, 777n);
    assert.equal(valueTx.nonce, 3);

    // Logs by topic and range: only the transfer's block, and only Transfer events to RECIPIENT.
    const logs = await provider.getLogs({
      address: await token.getAddress(),
      topics: [transferTopic, null, ethers.zeroPadValue(RECIPIENT, 32)],
      fromBlock: receipt.blockNumber,
      toBlock: receipt.blockNumber,
    });
    assert.equal(logs.length, 1);
    assert.equal(logs[0].transactionHash, sent.hash);
    const events = await token.queryFilter(token.filters.Transfer(), 0, "latest");
    assert.deepEqual(events.map((e) => e.args.value), [SUPPLY, 5n]);
    assert.deepEqual(await provider.getLogs({ address: await token.getAddress(), fromBlock: receipt.blockNumber + 1 }), []);

    // A reverting call: the library decodes the reason from the answer's data.
    const reader = new ethers.Contract(await token.getAddress(), TOKEN.abi, provider);
    await assert.rejects(reader.transfer.staticCall(RECIPIENT, SUPPLY * 2n, { from: RECIPIENT }), (e) => {
      assert.equal(e.code, "CALL_EXCEPTION");
      assert.equal(e.reason, "insufficient balance");
      return true;
    });
  } finally {
    provider.destroy();
  }
});

test("viem: a public and a wallet client over http", async () => {
  const chain = viem.defineChain({
    id: CHAIN_ID,
    name: "Mirovane",
    nativeCurrency: { name: "VEXO", symbol: "VEXO", decimals: 18 },
    rpcUrls: { default: { http: [node.url] } },
  });
  const transport = viem.http(node.url);
  const pub = viem.createPublicClient({ chain, transport, pollingInterval: 200 });
  const account = viemAccounts.privateKeyToAccount(viemAccounts.generatePrivateKey());
  const wallet = viem.createWalletClient({ account, chain, transport, pollingInterval: 200 });

  assert.equal(await pub.getChainId(), CHAIN_ID);
  const height = await pub.getBlockNumber();
  assert.equal((await pub.getBlock({ blockNumber: height })).number, height);

  await fund(account.address);
  const deployHash = await wallet.deployContract({ abi: TOKEN.abi, bytecode: TOKEN.bytecode, args: ["Viem Token", "VTK", SUPPLY] });
  const deployed = await pub.waitForTransactionReceipt({ hash: deployHash });
  const token = viem.getAddress(deployed.contractAddress);
  assert.equal(token, viem.getContractAddress({ from: account.address, nonce: 0n }));

  const secondHash = await wallet.deployContract({ abi: TOKEN.abi, bytecode: TOKEN.bytecode, args: ["Second", "SND", 1n] });
  const second = await pub.waitForTransactionReceipt({ hash: secondHash });
  assert.equal(viem.getAddress(second.contractAddress), viem.getContractAddress({ from: account.address, nonce: 1n }));
  const secondTx = await pub.getTransaction({ hash: secondHash });
  assert.equal(secondTx.nonce, 1);
  assert.equal(secondTx.input, viem.encodeDeployData({ abi: TOKEN.abi, bytecode: TOKEN.bytecode, args: ["Second", "SND", 1n] }));

  const sentHash = await wallet.writeContract({ address: token, abi: TOKEN.abi, functionName: "transfer", args: [RECIPIENT, 5n] });
  const receipt = await pub.waitForTransactionReceipt({ hash: sentHash });
  assert.equal(receipt.status, "success");
  const parsed = viem.parseEventLogs({ abi: TOKEN.abi, logs: receipt.logs, eventName: "Transfer" });
  assert.equal(parsed.length, 1);
  assert.equal(parsed[0].args.to, viem.getAddress(RECIPIENT));
  assert.equal(parsed[0].args.value, 5n);
  assert.equal(await pub.readContract({ address: token, abi: TOKEN.abi, functionName: "balanceOf", args: [RECIPIENT] }), 5n);

  const valueHash = await wallet.sendTransaction({ to: RECIPIENT, value: 777n });
  await pub.waitForTransactionReceipt({ hash: valueHash });
  const valueTx = await pub.getTransaction({ hash: valueHash });
  assert.equal(valueTx.value, 777n);

  const transferEvent = viem.getAbiItem({ abi: TOKEN.abi, name: "Transfer" });
  const logs = await pub.getLogs({ address: token, event: transferEvent, args: { to: RECIPIENT }, fromBlock: receipt.blockNumber, toBlock: receipt.blockNumber });
  assert.equal(logs.length, 1);
  assert.equal(logs[0].transactionHash, sentHash);
  const all = await pub.getContractEvents({ address: token, abi: TOKEN.abi, eventName: "Transfer", fromBlock: 0n, toBlock: "latest" });
  assert.deepEqual(all.map((e) => e.args.value), [SUPPLY, 5n]);

  await assert.rejects(
    pub.simulateContract({ address: token, abi: TOKEN.abi, functionName: "transfer", args: [RECIPIENT, SUPPLY * 2n], account: RECIPIENT }),
    (e) => {
      const reverted = e.walk((c) => c instanceof viem.ContractFunctionRevertedError);
      assert.ok(reverted, String(e));
      assert.equal(reverted.reason, "insufficient balance");
      return true;
    },
  );
});

test("web3: legacy transactions from a local wallet", async () => {
  const web3 = new Web3(node.url);
  web3.eth.transactionPollingInterval = 200;
  web3.eth.transactionReceiptPollingInterval = 200;
  assert.equal(await web3.eth.getChainId(), BigInt(CHAIN_ID));
  const height = await web3.eth.getBlockNumber();
  assert.equal((await web3.eth.getBlock(height)).number, height);

  const account = web3.eth.accounts.create();
  web3.eth.accounts.wallet.add(account);
  const from = account.address;
  await fund(from);

  const Token = new web3.eth.Contract(TOKEN.abi);
  const token = await Token.deploy({ data: TOKEN.bytecode, arguments: ["Web3 Token", "WTK", SUPPLY] }).send({ from, type: "0x0" });
  const tokenAddress = token.options.address;
  assert.equal(tokenAddress.toLowerCase(), ethers.getCreateAddress({ from, nonce: 0 }).toLowerCase());

  const secondDeploy = Token.deploy({ data: TOKEN.bytecode, arguments: ["Second", "SND", 1n] });
  let secondHash;
  const second = await secondDeploy.send({ from, type: "0x0" }).on("transactionHash", (hash) => { secondHash = hash; });
  assert.equal(second.options.address.toLowerCase(), ethers.getCreateAddress({ from, nonce: 1 }).toLowerCase());
  const secondTx = await web3.eth.getTransaction(secondHash);
  assert.equal(secondTx.nonce, 1n);
  assert.equal(secondTx.input, secondDeploy.encodeABI());

  const receipt = await token.methods.transfer(RECIPIENT, 5n).send({ from, type: "0x0" });
  assert.equal(receipt.status, 1n);
  assert.equal(receipt.events.Transfer.returnValues.to.toLowerCase(), RECIPIENT);
  assert.equal(receipt.events.Transfer.returnValues.value, 5n);
  assert.equal(await token.methods.balanceOf(RECIPIENT).call(), 5n);

  const valueReceipt = await web3.eth.sendTransaction({ from, to: RECIPIENT, value: 777n, type: "0x0" });
  const valueTx = await web3.eth.getTransaction(valueReceipt.transactionHash);
  assert.equal(valueTx.value, 777n);

  const events = await token.getPastEvents("Transfer", { filter: { to: RECIPIENT }, fromBlock: receipt.blockNumber, toBlock: receipt.blockNumber });
  assert.equal(events.length, 1);
  assert.equal(events[0].transactionHash, receipt.transactionHash);
  const logs = await web3.eth.getPastLogs({ address: tokenAddress, topics: [transferTopic], fromBlock: 0, toBlock: "latest" });
  assert.equal(logs.length, 2);

  await assert.rejects(token.methods.transfer(RECIPIENT, SUPPLY * 2n).call({ from: RECIPIENT }), (e) => {
    assert.equal(e.innerError.errorName, "Error", String(e));
    assert.equal(e.innerError.errorArgs.message, "insufficient balance");
    return true;
  });
});
