// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

// Small contracts pasted into the custom form by the page tests.

// Takes one constructor argument.
contract Box {
    uint256 public value;

    constructor(uint256 start) {
        value = start;
    }

    function set(uint256 v) external {
        value = v;
    }
}

// Takes none.
contract Seven {
    uint256 public value = 7;

    function twice(uint256 x) external pure returns (uint256) {
        return 2 * x;
    }
}

// Takes value at creation and later; reverts with reasons for the error lines.
contract Piggy {
    constructor() payable {}

    function deposit() external payable {}

    function withdraw(uint256 amount) external {
        require(amount <= address(this).balance, "not enough in the piggy");
        payable(msg.sender).transfer(amount);
    }

    function check(uint256 x) external pure returns (uint256) {
        require(x > 0, "x must be positive");
        return x;
    }
}
