// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

// Takes constructor arguments, logs each addition and refuses to add nothing.
contract Counter {
    event Added(address indexed by, uint256 amount);

    uint256 public count;
    string public label;

    constructor(uint256 start, string memory name) {
        count = start;
        label = name;
    }

    function add(uint256 by) external {
        require(by != 0, "counter says no");
        count += by;
        emit Added(msg.sender, by);
    }
}
