// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

// Clearing slots refunds gas at the end, so the gas used is less than the gas it needs.
contract Sweeper {
    mapping(uint256 => uint256) public slots;

    function fill(uint256 n) external {
        for (uint256 i = 0; i < n; i++) slots[i] = i + 1;
    }

    function sweep(uint256 n) external {
        for (uint256 i = 0; i < n; i++) delete slots[i];
    }
}

contract Store {
    uint256 public x;

    function poke() external {
        x = 1;
    }
}

// The static call fails by writing and burns the 63/64 of the gas it is given, so the gas used
// grows with the gas limit.
contract Prober {
    uint256 public tries;

    function probe(address target) external {
        (bool ok, ) = target.staticcall(abi.encodeWithSignature("poke()"));
        tries += ok ? 2 : 1;
    }
}
