# The two commands of the README: `make test` and `make demo`.
# `make test SANITIZE=1` builds and runs the library and embedded-host tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, in build-sanitize/;
# `make test TSAN=1` the same under ThreadSanitizer, in build-tsan/;
# `make test CLANG=1` the same built by clang++, in build-clang/ (the Octave
# modules are built by Octave's mkoctfile with its own compiler, so that
# build leaves them out).
# WERROR=1 (with any of them) turns the build's warnings into errors, as CI does.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ifeq ($(TSAN),1)
BUILD ?= build-tsan
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDT_TSAN=ON -DDT_BENCH=OFF
else ifeq ($(SANITIZE),1)
BUILD ?= build-sanitize
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDT_SANITIZE=ON -DDT_BENCH=OFF
else ifeq ($(CLANG),1)
BUILD ?= build-clang
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DDT_OCTAVE=OFF
else
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif
OCTAVE = octave-cli --no-gui --no-window-system --norc --quiet --no-history

.PHONY: all deps build test demo docs bench dist clean

all: build

deps:
	@bash scripts/setup.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DDT_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The tour runs in $(BUILD)/demo, where it writes its pictures.
demo: build
	mkdir -p $(BUILD)/demo
	cd $(BUILD)/demo && $(OCTAVE) --eval "addpath('$(CURDIR)/$(BUILD)/mex'); addpath('$(CURDIR)/examples'); densitytreesTour"
	@echo "pictures: $(BUILD)/demo/*.png"

# Refreshes the pictures of the documentation from the tour, and the Python
# page's from its script.
docs: demo
	mkdir -p doc/images
	cp $(BUILD)/demo/*.png doc/images/
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 examples/densitytreesPython.py doc/images

dist:
	bash scripts/makeDist.sh $(BUILD)/dist

# Every benchmark program, then every host-level benchmark script in Octave,
# then the Python package's; each prints its figures beside a baseline.
bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done
	@for m in bench/*.m; do echo "== $$m"; \
	  $(OCTAVE) --eval "addpath('$(CURDIR)/$(BUILD)/mex'); if exist('$(CURDIR)/$(BUILD)/bench/mex', 'dir'), addpath('$(CURDIR)/$(BUILD)/bench/mex'); end; run('$(CURDIR)/$$m')" || exit 1; done
	@echo "== bench/pythonBench.py"; PYTHONPATH=$(BUILD)/python /usr/bin/python3 bench/pythonBench.py --build $(BUILD) --grid
	@echo "== bench/gridPython.py"; PYTHONPATH=$(BUILD)/python /usr/bin/python3 bench/gridPython.py --build $(BUILD)

clean:
	rm -rf $(BUILD)
