# Top-level entry points. `make demo` and `make test` do all the set-up on a fresh Debian machine.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests at a time (CI runs more than there are cores: the tests mostly wait).
TEST_JOBS ?= $(JOBS)
CMAKE_FLAGS ?=

# What the demo runs; `make demo` builds only these.
PRODUCTS := qx512a qxflash qxphone qxdz
WIN_BUILD ?= build-win32

.PHONY: all deps deps-demo configure build test demo bench clean format format-check install windows \
        windows-deps wine-test

all: build

deps:
	@scripts/install-deps.sh all

deps-demo:
	@scripts/install-deps.sh demo

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# Tests and benchmarks on, also in a build folder that `make demo` configured without them.
test: deps
	cmake -S . -B $(BUILD) -G Ninja -DQX_TESTS=ON -DQX_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) -j $(TEST_JOBS) --output-on-failure
	@if [ -z "$(QX_SKIP_WINE)" ] && command -v wine >/dev/null && command -v i686-w64-mingw32-g++-posix >/dev/null; then \
	  $(MAKE) --no-print-directory wine-test; \
	else \
	  echo "Windows tests skipped: 'make windows' installs the cross compiler and Wine"; \
	fi

# The 32-bit Windows plug-in qx512a.dll and its Wine tests' programs, cross-compiled into $(WIN_BUILD).
windows-deps:
	@scripts/install-windows-deps.sh

$(WIN_BUILD)/build.ninja: | windows-deps
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DQX_BENCH=OFF $(CMAKE_FLAGS)

windows: windows-deps $(WIN_BUILD)/build.ninja
	cmake --build $(WIN_BUILD) -j $(JOBS)

# The Windows unit tests and the DLL against the emulator, under Wine. Of the Linux build they need only
# the emulator and the container tool.
wine-test: windows deps configure
	cmake --build $(BUILD) -j $(JOBS) --target qxphone qxdz
	scripts/wine-tests.sh $(WIN_BUILD) $(BUILD)

# A fresh folder is configured without tests and benchmarks (their libraries are not needed); one that
# has them keeps them. Either way only the four products are built.
demo: deps-demo
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DQX_TESTS=OFF -DQX_BENCH=OFF $(CMAKE_FLAGS)
	@echo "demo: building $(PRODUCTS) in $(BUILD)/ (the first build takes a few minutes: about 6 on 2 busy cores; later ones only rebuild what changed)"
	@start=$$(date +%s); cmake --build $(BUILD) -j $(JOBS) --target $(PRODUCTS) && \
	  echo "demo: the build took $$(( $$(date +%s) - start )) s"
	scripts/demo.sh $(BUILD)

# CMake's install: PREFIX (default /usr/local) for the products, the udev rule and its helper; the unit and
# /etc/qxflash under DESTDIR. `make install DESTDIR=/tmp/root` stages everything in a folder.
PREFIX ?= /usr/local
install: deps-demo
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DQX_TESTS=OFF -DQX_BENCH=OFF $(CMAKE_FLAGS)
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS) --target $(PRODUCTS)
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

bench: build
	scripts/bench.sh $(BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

clean:
	rm -rf $(BUILD) $(WIN_BUILD)
