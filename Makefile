# The two commands a new user needs: `make run` and `make test`.
BUILD      ?= build/release
TEST_BUILD ?= build/test
# The test build accepts mints signed with a published test key (RFC 8032's first test vector).
TEST_TREASURY_PUBKEY := d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
DATA_DIR   ?= ./data
# Options for the node started by `make run`, e.g. ARGS="--rpc-port 8001 --p2p-port 7001".
ARGS       ?=

.PHONY: run test build setup setup-tests bench fuzz fuzz-build clean

# What building and running the node need; `setup-tests` adds what the tests need.
setup:
	@scripts/setup

setup-tests:
	@scripts/setup --tests

build: setup
	@echo "build: building the node and evm-statetest into $(BUILD)"
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_NODE_ONLY=ON \
	  $(if $(TREASURY_PUBKEY),-DTREASURY_PUBKEY=$(TREASURY_PUBKEY)) >/dev/null
	@cmake --build $(BUILD) --target mirovane-chain evm-statetest -j $(JOBS)

# The treasury key pair of this checkout is made on the first run; see scripts/run-local.
run: setup
	@BUILD='$(BUILD)' DATA_DIR='$(DATA_DIR)' JOBS='$(JOBS)' TREASURY_PUBKEY='$(TREASURY_PUBKEY)' \
	  scripts/run-local $(ARGS)

test: setup-tests
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DTREASURY_PUBKEY=$(TEST_TREASURY_PUBKEY) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=20
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 1500

bench: setup-tests
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_NODE_ONLY=OFF \
	  $(if $(TREASURY_PUBKEY),-DTREASURY_PUBKEY=$(TREASURY_PUBKEY)) >/dev/null
	@cmake --build $(BUILD) --target mirovane-chain benches -j $(JOBS)
	@scripts/run-benches $(BUILD)

fuzz-build: setup-tests
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DMV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)

fuzz: fuzz-build
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf build
