// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

// A small staking contract with the storage layout the node reads: the record mapping at slot 4
// and the validator array at slot 5.
contract Staking {
    struct Validator {
        uint256 stake;
        uint256 rewardDebt;
        uint256 pendingRewards;
        bool active;
    }

    address public owner;                               // slot 0
    uint256 public totalStaked;                         // slot 1
    uint256 public accRewardPerShare;                   // slot 2
    uint256 public minStake;                            // slot 3
    mapping(address => Validator) public validators;    // slot 4
    address[] public validatorList;                     // slot 5

    constructor(uint256 minimum) {
        owner = msg.sender;
        minStake = minimum;
    }

    // Adds the sent value to the caller's stake; the first call lists the caller.
    function stake() external payable {
        Validator storage v = validators[msg.sender];
        require(v.stake + msg.value >= minStake, "stake below minimum");
        if (v.stake == 0 && !v.active) validatorList.push(msg.sender);
        v.stake += msg.value;
        v.active = true;
        totalStaked += msg.value;
    }

    // Leaves the stake in place but takes the caller out of the draw.
    function deactivate() external {
        validators[msg.sender].active = false;
    }

    function validatorCount() external view returns (uint256) {
        return validatorList.length;
    }
}
