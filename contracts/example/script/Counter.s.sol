// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

import {Counter} from "../src/Counter.sol";

// Foundry's cheat codes, declared here so that the project needs no library.
interface Vm {
    function startBroadcast() external;
    function stopBroadcast() external;
}

// Deploys a Counter and adds to it twice: three transactions of the --private-key account.
contract CounterScript {
    Vm constant vm = Vm(address(uint160(uint256(keccak256("hevm cheat code")))));

    function run() external {
        vm.startBroadcast();
        Counter c = new Counter(1);
        c.add(2);
        c.add(3);
        vm.stopBroadcast();
    }
}
