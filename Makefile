# Front door. `make run` builds an optimised server and starts it on the embedded default settings;
# `make test` builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test

.PHONY: setup release run test bench fuzz format clean

setup:
	@bash scripts/setup.sh

release: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	@bash scripts/run.sh $(RELEASE_DIR)

test: setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_TESTS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 1200

# `make bench BENCH="pagestore datastore"` runs only those.
bench: release
	@bash bench/run.sh $(RELEASE_DIR) $(BENCH)

# Fuzz targets need clang's libFuzzer: build them in a separate tree.
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=OFF -DTW_FUZZ=ON -DTW_SANITIZE=ON
	cmake --build build/fuzz -j $(JOBS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
