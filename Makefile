# The two entry points of a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR := $(if $(filter true,$(CI)),ON,OFF)

.PHONY: deps configure build run test test-unit test-gui bench clean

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

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches

clean:
	rm -rf $(BUILD)
