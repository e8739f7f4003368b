# The two commands of the README: `make test` and `make demo`.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
OCTAVE = octave-cli --no-gui --no-window-system --norc --quiet

.PHONY: all deps build test demo bench clean

all: build

deps:
	@bash scripts/setup.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	cd examples && $(OCTAVE) --eval "addpath('$(CURDIR)/$(BUILD)/mex'); densitytreesTour"

bench: build
	$(BUILD)/bench/bench_build

clean:
	rm -rf $(BUILD)
