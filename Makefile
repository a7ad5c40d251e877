# Two commands do everything on a fresh Debian machine:
#   make run   build and start one hosted board on your terminal
#   make test  build (plain and sanitized) and run every test
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# make coverage: the tests over a tree with gcov's counters, and a printed
# line-coverage report of the program's folders (COV_LABELS: a ctest label
# expression to run fewer tests, e.g. COV_LABELS='core|link').
COV_BUILD  ?= build-cov
COV_LABELS ?=
# The fuzz tree (clang, libFuzzer with ASan/UBSan): the fuzz targets, and
# the test programs built by the second compiler (run in the other trees).
# make fuzz runs every target FUZZ_SECONDS; make test runs each
# FUZZ_TEST_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_TEST_SECONDS ?= 5
# Test programs (folders of tests/) whose threads are also run under TSan.
TSAN_AREAS ?= vapi|link|lines|email|channel|play|prompts|web|core|console|ftp|store|tftp|upgrade
STATE      ?= board-state
# The store tests run the USB backup's thread too.
# More launcher options for make run, e.g. RUN_ARGS="--dsp-record-bytes 16000".
RUN_ARGS   ?=
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all bootstrap build build-asan build-tsan build-fuzz run test test-plain test-asan test-tsan test-fuzz fuzz bench coverage clean

all: build

bootstrap:
	@sh scripts/bootstrap.sh

$(BUILD)/build.ninja:
	cmake $(CMAKE_GEN) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_WERROR=ON

$(ASAN_BUILD)/build.ninja:
	cmake $(CMAKE_GEN) -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZELK_WERROR=ON -DZELK_SANITIZE=address

$(TSAN_BUILD)/build.ninja:
	cmake $(CMAKE_GEN) -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZELK_WERROR=ON -DZELK_SANITIZE=thread

$(COV_BUILD)/build.ninja:
	cmake $(CMAKE_GEN) -S . -B $(COV_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZELK_WERROR=ON -DZELK_COVERAGE=ON

$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake $(CMAKE_GEN) -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_SANITIZE=fuzzer -DZELK_WERROR=ON

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: bootstrap $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

build-tsan: bootstrap $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)

build-fuzz: bootstrap $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target zelk_fuzz zelk_tests

# Printed, not asserted; not part of make test.
coverage: bootstrap $(COV_BUILD)/build.ninja
	cmake --build $(COV_BUILD) -j $(JOBS)
	sh scripts/coverage.sh $(COV_BUILD) '$(COV_LABELS)' $(JOBS)

run: build
	$(BUILD)/hosted/zelk-board run --state $(STATE) --zelk $(BUILD)/zelk \
	    --forward 8080:80 --forward 5003:5003 $(RUN_ARGS)

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-asan: build-asan
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    ctest --output-on-failure -j $(JOBS) --timeout 300 -L '$(TSAN_AREAS)'

test-fuzz: build-fuzz
	cd $(FUZZ_BUILD) && ZELK_FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) \
	    ctest --output-on-failure -j $(JOBS) --timeout $$(( $(FUZZ_TEST_SECONDS) + 120 )) -L fuzz

# Every fuzz target for FUZZ_SECONDS; what they find stays in
# $(FUZZ_BUILD)/fuzz-work/<target>/ (corpus, and artifacts of a failure).
fuzz: build-fuzz
	cd $(FUZZ_BUILD) && ZELK_FUZZ_SECONDS=$(FUZZ_SECONDS) \
	    ctest --output-on-failure -j $(JOBS) --timeout $$(( $(FUZZ_SECONDS) + 120 )) -L fuzz

test: build build-asan build-tsan build-fuzz
	$(MAKE) --no-print-directory test-plain
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory test-fuzz

# Benchmarks of the board beside the tools a user would pick instead;
# printed, never asserted. BENCH_SECONDS=n shortens the idle and real-time
# measurements (default 60); BENCH_ONLY=codecs,mail,status,rate,realtime,upload,idle
# runs only those.
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target zelk_bench
	$(BUILD)/bench/zelk_bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(COV_BUILD)
