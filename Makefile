# make run   — installs what is missing, builds (release) and starts the launcher
# make test  — installs what is missing, builds with ASan/UBSan (the benchmark programs too, so that
#              they keep building; they are not run) and runs every test; then builds the suites that
#              run threads with ThreadSanitizer in a folder of their own (build/tsan) and runs them: a
#              report from any process fails the run
# make bench — release build of the benchmarks, then runs them all
# make package — release build, then the Linux installer build/release/package/VornaLauncher-{version}-setup.sh
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
BENCH_DIR := build/bench

.PHONY: deps deps-npm build run test test-threads bench package fuzz format clean

# Building and running need no Node.js; the tests and benchmarks do (page tests, chat benchmark).
deps:
	@scripts/install-deps

deps-npm:
	@scripts/install-deps --require-npm

build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNA_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build
	$(RELEASE_DIR)/app/vorna-launcher

test: deps-npm
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNA_SANITIZE=ON -DVORNA_TESTS=ON -DVORNA_BENCH=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory test-threads

# ASan and ThreadSanitizer cannot share a build: the threads' checks have their own (no window; the page's
# tests are the ASan build's).
test-threads: deps-npm
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNA_TSAN=ON -DVORNA_TESTS=ON -DVORNA_GUI=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS)
	tests/support/run-thread-checks $(TSAN_DIR) $(JOBS)

bench: deps-npm
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNA_TESTS=ON -DVORNA_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	bench/run-all $(BENCH_DIR)

package: build
	scripts/make-package --program $(RELEASE_DIR)/app/vorna-launcher --icons $(RELEASE_DIR)/app/launcher-icon \
		--version $$(sed -n 's/^project(vorna_launcher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt) \
		--out $(RELEASE_DIR)/package

fuzz: deps
	CXX=clang++-16 CC=clang-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNA_FUZZ=ON -DVORNA_TESTS=OFF -DVORNA_GUI=OFF
	cmake --build build/fuzz -j $(JOBS)

format:
	find core app tests bench fuzz tools -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
