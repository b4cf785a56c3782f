// SPDX-License-Identifier: MIT
pragma solidity 0.8.28;

// The Staking contract whose storage the node reads to elect slot leaders. A node started with
// --genesis-staking holds its runtime code at 0xfcf3DA7268CA21eAB01453c8c418F16A03413483 from
// the genesis state on, with empty storage.
//
// What the node reads is fixed: the record mapping `validators` at slot 4 (stake, rewardDebt,
// pendingRewards, active, in that order) and the array `validatorList` at slot 5. Moving either
// changes which validators every node sees; compile.js refuses a layout where they moved.
//
// Decisions:
// - Staking is open to anyone. A stake is the caller's own: only the caller can add to it,
//   take it out or claim its rewards. `owner` is the deployer and has no powers; in the genesis
//   state nobody deployed the contract, so it reads as the zero address.
// - An address is active exactly when its stake is at least MIN_STAKE (50 VEXO). A `stake()`
//   that would leave the caller's stake below the minimum reverts, so a first stake must bring
//   50 VEXO at once; once active, any further amount adds up.
// - An address is listed in `validatorList` once, at its first stake, and stays listed for good
//   (the node skips inactive records). Leaving and coming back keeps its place.
// - `unstake(amount)` pays the amount back at once. Falling below the minimum leaves the set:
//   `active` is cleared and the rest of the stake stays in the contract until it is unstaked
//   too or topped up to the minimum again.
// - Rewards come only from what `fundRewardPool()` brought in. `tick()` may be called by anyone
//   once EPOCH_SECONDS have passed since the last tick (the first tick at any time); it pays out
//   REWARD_PER_EPOCH, or what is left in the pool when that is less, to the active validators by
//   stake. With no active stake the epoch still advances and nothing is paid out.
// - Rewards are kept per share, scaled by ACC_SCALE, and rounded in the contract's favour (the
//   debt up, the accrual down), so the rewards owed never exceed what the pool paid out.
//   `claimRewards()` pays out everything owed, and reverts when nothing is.
// - `shareOf(who)` is the caller's part of the active stake in basis points (0 when inactive).
// - Plain transfers without a call are refused: the contract has no receive function.
contract Staking {
    struct Validator {
        uint256 stake;
        uint256 rewardDebt;
        uint256 pendingRewards;
        bool active;
    }

    uint256 public constant MIN_STAKE = 50 ether;
    uint256 public constant REWARD_PER_EPOCH = 1 ether;
    uint256 public constant ACC_SCALE = 1e18;
    uint256 private constant EPOCH_SECONDS = 3600;

    address public owner;                              // slot 0
    uint256 public totalActiveStake;                   // slot 1
    uint256 public accRewardPerShare;                  // slot 2
    uint256 public rewardPool;                         // slot 3
    mapping(address => Validator) public validators;   // slot 4: read by the node
    address[] public validatorList;                    // slot 5: read by the node
    uint256 public currentEpoch;                       // slot 6
    uint256 private lastTickAt;                        // slot 7
    mapping(address => bool) private listed;           // slot 8

    event EpochAdvanced(uint256 newEpoch, uint256 rewardDistributed, uint256 totalActiveStakeAtTick);
    event RewardPoolFunded(address indexed funder, uint256 amount);
    event RewardsClaimed(address indexed validator, uint256 amount);
    event Staked(address indexed validator, uint256 amount, uint256 totalStake);
    event Unstaked(address indexed validator, uint256 amount, uint256 totalStake);
    event ValidatorActivated(address indexed validator, uint256 stake);
    event ValidatorDeactivated(address indexed validator, uint256 stake);

    constructor() {
        owner = msg.sender;
    }

    function stake() external payable {
        Validator storage v = validators[msg.sender];
        require(msg.value > 0, "nothing staked");
        require(v.stake + msg.value >= MIN_STAKE, "stake below minimum");
        settle(v);
        if (!listed[msg.sender]) {
            listed[msg.sender] = true;
            validatorList.push(msg.sender);
        }
        v.stake += msg.value;
        if (v.active) {
            totalActiveStake += msg.value;
        } else {
            v.active = true;
            totalActiveStake += v.stake;
            emit ValidatorActivated(msg.sender, v.stake);
        }
        v.rewardDebt = debtOf(v.stake);
        emit Staked(msg.sender, msg.value, v.stake);
    }

    function unstake(uint256 amount) external {
        Validator storage v = validators[msg.sender];
        require(amount > 0, "nothing to unstake");
        require(amount <= v.stake, "insufficient stake");
        settle(v);
        v.stake -= amount;
        if (v.active) {
            if (v.stake >= MIN_STAKE) {
                totalActiveStake -= amount;
            } else {
                v.active = false;
                totalActiveStake -= amount + v.stake;
                emit ValidatorDeactivated(msg.sender, v.stake);
            }
        }
        v.rewardDebt = v.active ? debtOf(v.stake) : 0;
        emit Unstaked(msg.sender, amount, v.stake);
        pay(amount);
    }

    function claimRewards() external {
        Validator storage v = validators[msg.sender];
        settle(v);
        v.rewardDebt = v.active ? debtOf(v.stake) : 0;
        uint256 amount = v.pendingRewards;
        require(amount > 0, "no rewards");
        v.pendingRewards = 0;
        emit RewardsClaimed(msg.sender, amount);
        pay(amount);
    }

    function fundRewardPool() external payable {
        require(msg.value > 0, "nothing funded");
        rewardPool += msg.value;
        emit RewardPoolFunded(msg.sender, msg.value);
    }

    function tick() external {
        require(currentEpoch == 0 || block.timestamp >= lastTickAt + EPOCH_SECONDS, "epoch not over");
        lastTickAt = block.timestamp;
        currentEpoch += 1;
        uint256 reward = 0;
        if (totalActiveStake > 0) {
            reward = rewardPool < REWARD_PER_EPOCH ? rewardPool : REWARD_PER_EPOCH;
            rewardPool -= reward;
            accRewardPerShare += (reward * ACC_SCALE) / totalActiveStake;
        }
        emit EpochAdvanced(currentEpoch, reward, totalActiveStake);
    }

    function pendingRewardsOf(address who) external view returns (uint256) {
        Validator storage v = validators[who];
        return v.pendingRewards + accrued(v);
    }

    function shareOf(address who) external view returns (uint256 bpsShare) {
        Validator storage v = validators[who];
        if (!v.active || totalActiveStake == 0) return 0;
        return (v.stake * 10000) / totalActiveStake;
    }

    function validatorCount() external view returns (uint256) {
        return validatorList.length;
    }

    function getValidators()
        external
        view
        returns (address[] memory addrs, uint256[] memory stakes, bool[] memory active)
    {
        uint256 n = validatorList.length;
        addrs = new address[](n);
        stakes = new uint256[](n);
        active = new bool[](n);
        for (uint256 i = 0; i < n; i++) {
            Validator storage v = validators[validatorList[i]];
            addrs[i] = validatorList[i];
            stakes[i] = v.stake;
            active[i] = v.active;
        }
    }

    // What an active record earned since its debt was last set, rounded down.
    function accrued(Validator storage v) private view returns (uint256) {
        if (!v.active) return 0;
        uint256 earned = (v.stake * accRewardPerShare) / ACC_SCALE;
        return earned > v.rewardDebt ? earned - v.rewardDebt : 0;
    }

    // The debt of a stake at the current rate, rounded up.
    function debtOf(uint256 amount) private view returns (uint256) {
        uint256 product = amount * accRewardPerShare;
        return product / ACC_SCALE + (product % ACC_SCALE == 0 ? 0 : 1);
    }

    function settle(Validator storage v) private {
        v.pendingRewards += accrued(v);
    }

    function pay(uint256 amount) private {
        (bool ok, ) = payable(msg.sender).call{value: amount}("");
        require(ok, "transfer failed");
    }
}
