# A thin wrapper around CMake. Every goal that builds first installs what is
# missing (.ci/install-deps); the build shows CMake's own progress only.
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests at once: three a job, since most host tests wait on a line's real
# time; the tests that compute take no more cores than the host has (their
# resource group in CMakeLists.txt).
TEST_SLOTS ?= $(shell echo $$(( $(JOBS) * 3 )))
CMAKE_FLAGS ?=
BENCH_BUILD ?= build-bench

.PHONY: all build demo test bench clean fuzz

all: build

# $(1): what to build (empty: everything).
define configure_and_build
	cmake -S . -B $(BUILD) --log-level=NOTICE $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) $(1)
endef

build:
	@.ci/install-deps build
	$(call configure_and_build)

# The demo needs its three programs only.
demo:
	@.ci/install-deps build
	$(call configure_and_build,--target talvek talvek_device talvek_check)
	tools/demo.sh $(BUILD)

test:
	@.ci/install-deps test
	$(call configure_and_build)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(TEST_SLOTS)

# Benchmarks in a Release build of their own; prints one summary table.
bench:
	@.ci/install-deps build
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bench/run_all.sh $(BENCH_BUILD)

clean:
	rm -rf $(BUILD)

# libFuzzer (clang): each fuzz target runs FUZZ_SECONDS on its corpus.
# New inputs go to $(FUZZ_BUILD)/corpus and findings to
# $(FUZZ_BUILD)/artifacts; FUZZ_MERGE=1 merges the inputs that reach new
# code (edges only, so it stays small) into fuzz/corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_MAX_LEN ?= 4096
FUZZ_MERGE ?= 0
FUZZ_TARGETS ?= command_line paths send_loop com_receive

fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DTALVEK_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	set -e; for target in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$target $(FUZZ_BUILD)/artifacts; \
	    $(FUZZ_BUILD)/fuzz/$${target}_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) -timeout=20 \
	        -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$target- \
	        $(FUZZ_BUILD)/corpus/$$target fuzz/corpus/$$target; \
	    if [ "$(FUZZ_MERGE)" = 1 ]; then \
	        $(FUZZ_BUILD)/fuzz/$${target}_fuzz -merge=1 -use_counters=0 -max_len=$(FUZZ_MAX_LEN) \
	            fuzz/corpus/$$target $(FUZZ_BUILD)/corpus/$$target; \
	    fi; \
	done
