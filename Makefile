# The two commands of the README, and a few conveniences.
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure
DEMO_ARGS ?=

.PHONY: deps build test test-asan demo demo-vm bench package clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD)

# Builds and runs every test, then the same tests under AddressSanitizer and
# UBSan; root-only tests skip themselves without root. SANITIZE=0 skips the
# second pass.
SANITIZE ?= 1
test: build
	cd $(BUILD) && ctest $(CTEST_FLAGS) -j2 --timeout 300
ifeq ($(SANITIZE),1)
	$(MAKE) --no-print-directory test-asan
endif

# The same tests under AddressSanitizer and UBSan.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DMARROWGATE_SANITIZE=ON -DMARROWGATE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && ctest $(CTEST_FLAGS) -j2 --timeout 600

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
	rm -rf $(BUILD) $(ASAN_BUILD)
