# The README's two commands: `make test` and `make run`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# Extra libFuzzer flags for every target, e.g. FUZZ_FLAGS=-fork=2 for two workers.
FUZZ_FLAGS ?=

.PHONY: all deps configure build build-run test run bench fuzz clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DTARNWELL_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600 --repeat until-pass:2

# What the main job needs and nothing more: the program and its copy carrying the demo skin, the
# stand-in browser engine it loads, and the demo (repository maker, skin, screenshot tool). The tests
# and benchmarks are `make test`'s.
RUN_TARGETS = tarnwell-host tarnwell-host-demo cef_standin demo

build-run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)

# The main job: the demo repository served over HTTP on loopback (nginx), the host with the demo
# skin installing version 1 and updating to version 2 through deltas (on xvfb-run when there is no
# display), Launch pressed through the page, and the result checked with diff -r against version 2.
# Ends by itself.
run: build-run
	sh examples/run-demo.sh $(BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done
	@for s in bench/*_bench.sh; do echo "== $$s"; $$s $(BUILD_DIR); done

# Each fuzz target runs FUZZ_SECONDS from its seed corpus fuzz/corpus/<name>/ under AddressSanitizer
# and UndefinedBehaviorSanitizer; what it finds new goes to $(FUZZ_BUILD_DIR)/corpus/<name>/, never
# into the repository. Not part of `make test`.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARNWELL_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	@for target in $(FUZZ_BUILD_DIR)/fuzz/*_fuzz; do \
	  name=$$(basename $$target _fuzz); \
	  mkdir -p $(FUZZ_BUILD_DIR)/corpus/$$name; \
	  seeds=""; if [ -d fuzz/corpus/$$name ]; then seeds=fuzz/corpus/$$name; fi; \
	  echo "== $$name: $(FUZZ_SECONDS) s"; \
	  $$target -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 $(FUZZ_FLAGS) \
	    -artifact_prefix=$(FUZZ_BUILD_DIR)/$$name- \
	    $(FUZZ_BUILD_DIR)/corpus/$$name $$seeds || exit 1; \
	done

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_BUILD_DIR)
