# SPDX-License-Identifier: MIT
# The short front door; CMake does the build.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SIMPLE_BUILD ?= build-simple
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
MAKEFLAGS  += --no-print-directory
CMAKE_ARGS ?=

.PHONY: all deps configure build test test-normal test-asan test-tsan test-simple demo bench clean fuzz fuzz-build fuzz-ci memcheck

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

$(ASAN_BUILD)/CMakeCache.txt: | deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON $(CMAKE_ARGS) >/dev/null

configure: $(BUILD)/CMakeCache.txt

build: deps $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS)

# ctest names skipped tests only; skip_reasons.sh adds why each was skipped.
test-normal: build
	@sh tests/ctest_run.sh $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 sh tests/ctest_run.sh $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The threaded host and the tool's -j cases under ThreadSanitizer, in a
# third build: the tests whose point is threads.
$(TSAN_BUILD)/CMakeCache.txt: | deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_TSAN=ON -DKR_COMPLETE_TEST=OFF $(CMAKE_ARGS) >/dev/null

test-tsan: deps $(TSAN_BUILD)/CMakeCache.txt
	@cmake --build $(TSAN_BUILD) --target threads_host kivrane_cli -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1:exitcode=66 $(TSAN_BUILD)/tests/threads_host
	@TSAN_OPTIONS=halt_on_error=1:exitcode=66 python3 cli/tests/test_cli.py $(TSAN_BUILD)/cli/kivrane examples Threads Elements

# The suite once more with every speed device off (KR_SIMPLE: plain
# allocation, no SIMD, nothing kept between calls), so that a fault can be
# told from an optimisation. complete_output is the normal build's: the
# same bytes, at several times the time.
$(SIMPLE_BUILD)/CMakeCache.txt: | deps
	@cmake -S . -B $(SIMPLE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_SIMPLE=ON $(CMAKE_ARGS) >/dev/null

test-simple: deps $(SIMPLE_BUILD)/CMakeCache.txt
	@cmake --build $(SIMPLE_BUILD) -j $(JOBS)
	@sh tests/ctest_run.sh $(SIMPLE_BUILD) --output-on-failure -j $(JOBS) -E complete_output

# Every build; the sanitizer runs come last so the run ends with their summary.
test: test-normal test-simple test-asan test-tsan

# libFuzzer targets, built with clang in a folder of their own so that the
# usual build never needs it. make fuzz runs each for FUZZ_SECONDS; fuzz-ci
# is the short run CI makes after the tests.
fuzz-build:
	@bash scripts/install-deps.sh --fuzz
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_SANITIZE=ON -DKR_FUZZ=ON -DKR_BUILD_TESTS=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzz_all -j $(JOBS)

fuzz: fuzz-build
	@sh fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-ci: fuzz-build
	@sh fuzz/run.sh $(FUZZ_BUILD) 20

# Every test executable of the normal build under valgrind: no errors and
# nothing definitely lost.
memcheck: build
	@sh tests/memcheck.sh $(BUILD) $(JOBS)

demo: build
	@echo "== the kivrane tool"
	@sh examples/tour.sh $(BUILD)/cli/kivrane
	@echo
	@echo "== the same library from C (examples/tour.c)"
	@$(BUILD)/tour examples/store.json

# Times every entry point against raw yyjson and prints the table
# (bench/compare.sh compares the command-line tool with other tools).
bench: build
	@bash bench/deps.sh benchmark
	@cmake -S . -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target kivrane_bench
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(SIMPLE_BUILD)

# What cmake --install wrote from $(BUILD) (its install_manifest.txt).
.PHONY: uninstall deb
uninstall:
	@cmake --build $(BUILD) --target uninstall

# The Debian packages, into $(BUILD)/debs.
deb: build
	@cd $(BUILD) && cpack -G DEB -B debs >/dev/null && rm -rf debs/_CPack_Packages && ls debs/*.deb

# Loading and querying from Python: the package against json and orjson, with
# the interpreter that has orjson (this one's, or the system's).
.PHONY: bench-python
bench-python: build
	@python3 -c 'import orjson' 2>/dev/null || /usr/bin/python3 -c 'import orjson' 2>/dev/null \
	  || bash bench/deps.sh python3-orjson || echo "bench-python: no orjson to install here; its column is left out"
	@[ -s $(BUILD)/bench-data/records-30M.json ] || { mkdir -p $(BUILD)/bench-data && \
	  $(BUILD)/bench/gen records 30M > $(BUILD)/bench-data/records-30M.json; }
	@py=python3; $$py -c 'import orjson' 2>/dev/null || py=/usr/bin/python3; \
	  KIVRANE_LIBRARY=$(CURDIR)/$(BUILD)/libkivrane.so $$py bench/python_bench.py $(BUILD)/bench-data/records-30M.json
