# Top-level entry points. `make demo` and `make test` do all the set-up on a fresh Debian machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

WIN_BUILD ?= build-win32

.PHONY: all deps configure build test demo bench clean format windows windows-deps wine-test

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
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

# The Windows unit tests and the DLL against the emulator, under Wine (needs the Linux build's emulator).
wine-test: windows build
	scripts/wine-tests.sh $(WIN_BUILD) $(BUILD)

demo: build
	scripts/demo.sh $(BUILD)

bench: build
	scripts/bench.sh $(BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(WIN_BUILD)
