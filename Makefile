# The two commands of the README, and a few conveniences.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure
DEMO_ARGS ?=

.PHONY: deps build test test-asan test-fuzz test-system fuzz fuzz-build demo demo-vm bench package clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD)

# Builds and runs every test, then the same tests under AddressSanitizer and
# UBSan, then a short run of each fuzz target; root-only tests skip themselves
# without root. SANITIZE=0 skips the second pass, FUZZ=0 the third.
SANITIZE ?= 1
FUZZ ?= 1
test: build
	cd $(BUILD) && ctest $(CTEST_FLAGS) -j2 --timeout 300 -LE system
ifeq ($(SANITIZE),1)
	$(MAKE) --no-print-directory test-asan
endif
ifeq ($(FUZZ),1)
	$(MAKE) --no-print-directory test-fuzz
endif

# The same tests under AddressSanitizer and UBSan.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DMARROWGATE_SANITIZE=ON -DMARROWGATE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && ctest $(CTEST_FLAGS) -j2 --timeout 600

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
