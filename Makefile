# The two commands of the README, and a few conveniences.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure
DEMO_ARGS ?=

.PHONY: deps build test test-asan test-tsan test-fuzz test-system fuzz fuzz-build check-format format demo demo-vm bench package clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD)

# Checks the format, builds and runs every test, then the same tests under
# AddressSanitizer and UBSan, the concurrency-heavy ones under
# ThreadSanitizer, then a short run of each fuzz target; root-only tests skip
# themselves without root. SANITIZE=0 skips the two sanitizer passes, FUZZ=0
# the fuzz run.
SANITIZE ?= 1
FUZZ ?= 1
test: build
	scripts/check-format.sh
	cd $(BUILD) && ctest $(CTEST_FLAGS) -j2 --timeout 300 -LE system
ifeq ($(SANITIZE),1)
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan
endif
ifeq ($(FUZZ),1)
	$(MAKE) --no-print-directory test-fuzz
endif

check-format: deps
	scripts/check-format.sh

format: deps
	scripts/check-format.sh --fix

# The same tests under AddressSanitizer and UBSan.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DMARROWGATE_SANITIZE=ON -DMARROWGATE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && ctest $(CTEST_FLAGS) -j2 --timeout 600

# The test binaries whose code shares state between threads (queues,
# registry writers, periodic tasks, timers, the HTTP server, the lease
# watcher, the RA sender), under ThreadSanitizer. Only these are built: a
# whole-tree pass would double the CI time for tests that run one thread.
TSAN_TESTS ?= base_test registry_test kernel_logic_test gc_test kea_test ra_test radvd_test index_test api_test api_http_test
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DMARROWGATE_TSAN=ON -DMARROWGATE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) --target $(TSAN_TESTS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest $(CTEST_FLAGS) -j2 --timeout 600 -L unit -E _NOT_BUILT

# The libFuzzer targets (clang, ASan, UBSan) in a build of their own that
# holds only the libraries they exercise. FUZZ_SECONDS is how long
# `make fuzz` runs each.
FUZZ_CXX ?= clang++-16
FUZZ_SECONDS ?= 60
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DMARROWGATE_FUZZ=ON \
	  -DMARROWGATE_FUZZ_SECONDS=$(FUZZ_SECONDS) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD)

# Each target over its seed corpus plus a bounded number of new inputs.
test-fuzz: fuzz-build
	cd $(FUZZ_BUILD) && ctest $(CTEST_FLAGS) -L fuzz -j2 --timeout 300

# Each target for FUZZ_SECONDS, one after another; findings stay in
# $(FUZZ_BUILD)/fuzz/<target>/.
fuzz: fuzz-build
	cmake --build $(FUZZ_BUILD) --target fuzz

# The full-system tier (tests/system): the package in a Debian 12 guest under
# QEMU, configured, powered off and booted again. The guest's file tree is
# made once (debootstrap, a few minutes) and kept in $(BUILD)/system.
test-system: package
	@scripts/install-deps.sh --system
	cd $(BUILD) && ctest -L system -V

demo: build
	scripts/demo.sh $(DEMO_ARGS)

# A VLAN and QinQ restore (802.1Q and 802.1ad) under Debian's own kernel in
# QEMU, told by the VM test's log. Needs root.
demo-vm: build
	MARROWGATE_VM_CACHE=$(abspath $(BUILD))/vm tests/vm/run-vm.sh --cpu max tests/vm/guest-restore.sh $(abspath $(BUILD))

# The Debian package, into $(BUILD)/. Builds only what the package holds.
package: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) --target marrowgate mg_manpage
	cd $(BUILD) && cpack -G DEB

bench:
	@scripts/install-deps.sh --bench
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD)
	@echo "benchmarks are in $(BUILD)/bench; see bench/README.md"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
