// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

import {Counter} from "../src/Counter.sol";

interface Vm {
    function startBroadcast() external;
    function stopBroadcast() external;
}

// Two deployments and a call on each, sent by the --private-key account.
contract Deploy {
    Vm constant vm = Vm(address(uint160(uint256(keccak256("hevm cheat code")))));

    function run() external {
        vm.startBroadcast();
        Counter a = new Counter(1, "first");
        Counter b = new Counter(2, "second");
        a.add(10);
        b.add(20);
        vm.stopBroadcast();
    }
}
