// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

contract Counter {
    event Added(address indexed by, uint256 amount);

    uint256 public count;

    constructor(uint256 start) {
        count = start;
    }

    function add(uint256 by) external {
        count += by;
        emit Added(msg.sender, by);
    }
}
