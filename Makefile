# The two commands a new user needs: `make run` and `make test`.
BUILD      ?= build/release
TEST_BUILD ?= build/test
# The test build accepts mints signed with a published test key (RFC 8032's first test vector).
TEST_TREASURY_PUBKEY := d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
FUZZ_BUILD ?= build/fuzz
SANITIZE_BUILD ?= build/sanitize
# The tests that start nodes, sockets and threads, run again under ASan and UBSan. Left out:
# the ceilings on a node's resident memory, which ASan's shadow and its quarantine of freed
# blocks (256 MiB) raise by design.
SANITIZE_TESTS ?= p2p_tests link_tests network_tests batcher_tests api_tests async_tests \
                  node_process_tests crash_tests
SANITIZE_SKIP  ?= Network\.ALineLongerThanTheBoundIsRefusedAndMemoryStaysBounded|Network\.RefusedPeerBlocksPinNoMoreThanTheSideBlockBound|$\
                  Network\.AChainPastTheOldLineBoundSyncsWithinTwiceTheMemoryItEndsWith|$\
                  Network\.AChainIsDroppedAtItsFirstFailingBlockWithoutHoldingTheRest
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
DATA_DIR   ?= ./data
# Options for the node started by `make run`, e.g. ARGS="--rpc-port 8001 --p2p-port 7001".
ARGS       ?=
# ccache, when it is installed, serves files compiled before by any checkout; a fresh machine's
# empty cache gives nothing.
CCACHE     := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
              -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: run test build setup setup-tests bench fuzz fuzz-build sanitize lint clean

# What building and running the node need; `setup-tests` adds what the tests need.
setup:
	@scripts/setup

setup-tests:
	@scripts/setup --tests

build: setup
	@echo "build: building the node and evm-statetest into $(BUILD)"
	@cmake -S . -B $(BUILD) -G Ninja $(CCACHE) -DCMAKE_BUILD_TYPE=Release -DMV_NODE_ONLY=ON \
	  $(if $(TREASURY_PUBKEY),-DTREASURY_PUBKEY=$(TREASURY_PUBKEY)) >/dev/null
	@cmake --build $(BUILD) --target mirovane-chain evm-statetest -j $(JOBS)

# The treasury key pair of this checkout is made on the first run; see scripts/run-local.
run: setup
	@BUILD='$(BUILD)' DATA_DIR='$(DATA_DIR)' JOBS='$(JOBS)' TREASURY_PUBKEY='$(TREASURY_PUBKEY)' \
	  scripts/run-local $(ARGS)

test: setup-tests
	@cmake -S . -B $(TEST_BUILD) -G Ninja $(CCACHE) -DCMAKE_BUILD_TYPE=Release \
	  -DTREASURY_PUBKEY=$(TEST_TREASURY_PUBKEY) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=20
	@$(MAKE) --no-print-directory sanitize
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Only the executables the chosen tests need are built; each discovered case carries its
# executable's name as a label.
sanitize: setup-tests
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja $(CCACHE) -DCMAKE_BUILD_TYPE=Release -DMV_SANITIZE=address \
	  -DTREASURY_PUBKEY=$(TEST_TREASURY_PUBKEY) >/dev/null
	@cmake --build $(SANITIZE_BUILD) --target $(SANITIZE_TESTS) mirovane-chain -j $(JOBS)
	@cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 \
	  -L '^($(subst $(eval) ,|,$(strip $(SANITIZE_TESTS))))$$' -E '^($(SANITIZE_SKIP))$$'

# clang-tidy over src/ (or LINT_FILES), with the compile commands of the test build.
lint: setup-tests
	@cmake -S . -B $(TEST_BUILD) -G Ninja $(CCACHE) -DCMAKE_BUILD_TYPE=Release \
	  -DTREASURY_PUBKEY=$(TEST_TREASURY_PUBKEY) >/dev/null
	@JOBS=$(JOBS) scripts/lint $(TEST_BUILD) $(LINT_FILES)

bench: setup-tests
	@cmake -S . -B $(BUILD) -G Ninja $(CCACHE) -DCMAKE_BUILD_TYPE=Release -DMV_NODE_ONLY=OFF \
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
