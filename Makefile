# The face of the project: `make run` builds the server alone and starts it on ./data, `make test` builds
# and runs every test. `make build` builds everything in $(BUILD), every test program included.
SHELL := /bin/bash
BUILD ?= build
SAN_BUILD ?= build-sanitize
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
LOCKS_BUILD ?= build-locks
FUZZ_SECONDS ?= 60
DATA ?= ./data
JOBS ?= $(shell nproc)
# ccache, where the machine has it, lets several checkouts of the tree share compiled objects.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

APT_PACKAGES := cmake ninja-build g++ pkg-config libnghttp2-dev libgrpc++-dev protobuf-compiler-grpc \
  libprotobuf-dev protobuf-compiler libzstd-dev zlib1g-dev libabsl-dev libboost-dev \
  libtomlplusplus-dev nlohmann-json3-dev librust-blake3-dev libjemalloc-dev libgtest-dev libgmock-dev \
  libbenchmark-dev libhnswlib-dev b3sum zstd python3 python3-grpcio python3-protobuf curl \
  prometheus python3-prometheus-client python3-h2 clang-format lld

.PHONY: deps test-deps configure build build-server build-e2e build-sanitize test test-sanitize run bench fuzz \
  check-locks format format-check clean clang-16

# $(call install_missing,<packages>): apt-get installs those of <packages> not installed yet.
define install_missing
missing=""; for p in $(1); do \
  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || missing="$$missing $$p"; \
done; \
if [ -n "$$missing" ]; then \
  echo "installing:$$missing"; \
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
fi
endef

deps:
	@$(call install_missing,$(APT_PACKAGES))

# The tests' pinned JavaScript packages (the document oracle, the Node example) need node and npm;
# a node already on PATH is kept. A build folder configured before node was there looks again.
test-deps: deps
	@command -v node >/dev/null 2>&1 || { echo "installing: nodejs npm"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm; }
	@if grep -qs '^ORVANEL_N[A-Z]*:FILEPATH=.*NOTFOUND' $(BUILD)/CMakeCache.txt; then cmake $(BUILD) >/dev/null; fi

# -g1 (line tables, no locals) keeps stack traces readable at two thirds of the compile time.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" $(LAUNCHER)

configure: deps $(BUILD)/build.ninja

build: test-deps configure
	cmake --build $(BUILD) -j $(JOBS)

# The server and its libraries, plus the Python stubs that the README's client examples import;
# no test, benchmark or npm step.
build-server: configure
	cmake --build $(BUILD) -j $(JOBS) --target orvanel-server orvanel_proto_python

# Every test, each program built once: the e2e tests against the release servers, and the unit tests
# under ASan and UBSan, whose build compiles every library again but no unit test program twice. The
# few programs labelled uninstrumented (checks the sanitizers' allocator or speed rule out) run in
# both builds. Both suites run even when the first fails.
test: build-e2e build-sanitize
	@$(TEST_SCRATCH); rc=0; (cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L '^(e2e|uninstrumented)$$') || rc=1; \
	  (cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE e2e) || rc=1; exit $$rc

# The tests' temporary folders (TMPDIR: their data folders and servers' files) go to a folder of
# their own in memory, /dev/shm, when it has TEST_SHM_MIN_KIB free, and are removed with it at the
# end. Some tests spend much of their time in fdatasync of acknowledged writes, and none needs a
# disk: crashes are kills or the file layer's fault seam, and a full disk is the seam's ENOSPC. Two
# jobs hold under 1 GiB there at their peak; without room (a container's 64 MiB /dev/shm) the
# system's temporary folder serves. TEST_SHM= keeps them there.
TEST_SHM ?= /dev/shm
TEST_SHM_MIN_KIB ?= 4194304
TEST_SCRATCH = if [ -n "$(TEST_SHM)" ] && [ "$$(df -Pk $(TEST_SHM) 2>/dev/null | awk 'NR == 2 { print $$4 }')" -ge \
	  $(TEST_SHM_MIN_KIB) ] 2>/dev/null && scratch=$$(mktemp -d $(TEST_SHM)/orvanel-tests.XXXXXX); then \
	  export TMPDIR=$$scratch; trap 'rm -rf "$$scratch"' EXIT; echo "tests' temporary folders in $$scratch"; fi

# The release build's part of `make test`: the servers, the Python stubs, the tests' npm packages and
# the uninstrumented test programs.
build-e2e: test-deps configure
	cmake --build $(BUILD) -j $(JOBS) --target e2e_tests

# The unit tests alone (no server, no e2e packages) with ASan and UBSan, in $(SAN_BUILD). clang-16
# compiles them in about half the CPU time of g++ at -O0, and its build of the libraries is also
# the lock check (thread-safety findings are errors there). A folder configured for another
# compiler is configured afresh.
build-sanitize: test-deps clang-16
	@grep -qs '^CMAKE_CXX_COMPILER:.*clang++-16$$' $(SAN_BUILD)/CMakeCache.txt || rm -rf $(SAN_BUILD)
	@[ -f $(SAN_BUILD)/build.ninja ] || CC=clang-16 CXX=clang++-16 cmake -S . -B $(SAN_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DORVANEL_SANITIZE=ON $(LAUNCHER)
	cmake --build $(SAN_BUILD) -j $(JOBS) --target unit_tests

test-sanitize: build-sanitize
	@$(TEST_SCRATCH); cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE e2e

run: build-server
	@mkdir -p $(DATA) && exec $(BUILD)/orvanel-server --data-dir $(DATA) $(ARGS)

bench: test-deps
	@[ -f $(BENCH_BUILD)/build.ninja ] || cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANEL_BENCH=ON $(LAUNCHER)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@echo "benchmarks built in $(BENCH_BUILD)/bench"

# clang-16 and its sanitizer runtimes.
CLANG_PACKAGES := clang-16 libclang-rt-16-dev

clang-16:
	@$(call install_missing,$(CLANG_PACKAGES))

# clang's thread-safety analysis over the sources that use the lock annotations of
# core/thread_annotations.h (syntax only: the folder is configured, never built). The configure is
# rerun each time, so that new sources are in its compile database (file by file: no unity batches).
check-locks: deps clang-16
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(LOCKS_BUILD) -G Ninja -DORVANEL_UNITY=OFF >/dev/null
	@/usr/bin/python3 .ci/check_locks.py $(LOCKS_BUILD) $(JOBS)

# The HTTP/2 session fuzz target under libFuzzer (clang-16, with ASan and UBSan), run for
# FUZZ_SECONDS; what it finds lands in $(FUZZ_BUILD)/corpus and crash-* files. Not part of CI.
fuzz: deps clang-16
	@[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANEL_FUZZ=ON -DORVANEL_SANITIZE=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target orvanel_h2_fuzz
	@mkdir -p $(FUZZ_BUILD)/corpus
	cd $(FUZZ_BUILD) && fuzz/orvanel_h2_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 corpus

# Every C++ file of ours, as .clang-format lays it out; CI runs format-check, which changes nothing.
FORMAT_FILES = find src tests bench fuzz \( -name '*.h' -o -name '*.cpp' \) -print0

format: deps
	$(FORMAT_FILES) | xargs -0 -r clang-format -i

format-check: deps
	$(FORMAT_FILES) | xargs -0 -r clang-format --dry-run -Werror

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(LOCKS_BUILD)
