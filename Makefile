# The two commands of the README, and a few conveniences.
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure
DEMO_ARGS ?=

.PHONY: deps build test test-asan test-system demo bench package clean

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
	cd $(BUILD) && ctest $(CTEST_FLAGS) -j2 --timeout 300 -LE system
ifeq ($(SANITIZE),1)
	$(MAKE) --no-print-directory test-asan
endif

# The same tests under AddressSanitizer and UBSan.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DMARROWGATE_SANITIZE=ON -DMARROWGATE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && ctest $(CTEST_FLAGS) -j2 --timeout 600

# The full-system tier (tests/system): the package in a Debian 12 guest under
# QEMU, configured, powered off and booted again. The guest's file tree is
# made once (debootstrap, a few minutes) and kept in $(BUILD)/system.
test-system: package
	@scripts/install-deps.sh --system
	cd $(BUILD) && ctest -L system -V

demo: build
	scripts/demo.sh $(DEMO_ARGS)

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
