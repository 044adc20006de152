# The front door. `make test` and `make demo` each do their own set-up on a
# fresh machine: packages, configure, build, the Windows 95 machine template.
BUILD ?= build
JOBS ?= $(shell nproc)
# Debian's Python, which has Debian's pytest.
PYTHON ?= /usr/bin/python3
PREFIXES := $(BUILD)/prefixes
export ZOV_BUILD := $(abspath $(BUILD))

.PHONY: all setup configure build prefixes test unit e2e kill-sweep bench fuzz demo clean

all: build

setup:
	@./tools/setup-host.sh

$(BUILD)/Makefile: | setup
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake -DZOV_WERROR=ON

configure: $(BUILD)/Makefile

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The machine template every test machine is copied from, and the machine
# the unit tests share.
prefixes: setup
	@./tools/make-prefix.sh $(PREFIXES)/template
	@./tools/make-prefix.sh $(PREFIXES)/unit

unit: build prefixes
	./tools/run-unit-tests.sh $(BUILD) -j $(JOBS)

e2e: build prefixes
	$(PYTHON) -m pytest -q tests/e2e

test: unit e2e

# The update killed at SWEEP instants spread evenly over its run (make test
# kills it at three chosen moments only).
SWEEP ?= 12
kill-sweep: build prefixes
	ZOV_KILL_SWEEP=$(SWEEP) $(PYTHON) -m pytest -q tests/e2e/test_run_transaction.py -k killed

# Every reader on 100,000 mutated inputs each (FUZZ_COUNT, FUZZ_SEED); the
# unit tests run a short fixed-seed pass of the same targets.
FUZZ_COUNT ?= 100000
fuzz: build prefixes
	./tools/run-fuzz.sh $(BUILD) $(FUZZ_COUNT) $(FUZZ_SEED)

bench: build prefixes
	$(PYTHON) bench/run.py

# DEPTH=8: the headless display has 8 bits per pixel (a palette screen).
DEPTH ?= 24
demo: build prefixes
	$(PYTHON) tools/demo.py --depth $(DEPTH)

clean:
	rm -rf $(BUILD)
