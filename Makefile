# The two entry points of a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR := $(if $(filter true,$(CI)),ON,OFF)

.PHONY: deps configure build run test test-unit test-gui test-asan bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV3_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the program and what it runs with (the web-process module, the pages).
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target kv3
	$(BUILD)/kv3

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 900

test-unit: build
	cd $(BUILD) && ctest -j $(JOBS) -L unit --output-on-failure

test-gui: build
	cd $(BUILD) && ctest -j $(JOBS) -L gui --output-on-failure

# The program and its tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build folder of their own (WebKit's web processes are not instrumented,
# nor the module they load). Leaks the system libraries keep on purpose are
# suppressed in tests/sanitizers/lsan.supp, each with its reason. Warnings are
# the regular build's job: under the instrumentation GCC reports values it
# cannot follow as maybe uninitialized.
ASAN_BUILD ?= build-asan
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV3_WERROR=OFF -DKV3_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest -j $(JOBS) --output-on-failure --timeout 900

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches

clean:
	rm -rf $(BUILD)
