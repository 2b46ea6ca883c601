# Front door. `make run` builds an optimised server and starts it on the embedded default settings;
# `make test` builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# then runs the threaded layers' tests under ThreadSanitizer and each fuzz target for a short smoke.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
# The layers with threads of their own, and what they need; the account libraries and the application
# catalogue for their tests of per-thread copies racing writers.
TSAN_COMPONENTS := base;pagestore;http;data/store;data;setting;log;user;session;ratelimit;permission;resource;app
FUZZ_COMPONENTS := base;pagestore;http
FUZZ_TARGETS := fuzz_http_request fuzz_http_multipart fuzz_dav_requests pagestore_fuzz
FUZZ_SECONDS ?= 5

# `make install` (after `make release`): the program, its systemd unit and the unit's first settings.
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR := $(PREFIX)/bin
SHAREDIR := $(PREFIX)/share/tarnwick
UNITDIR ?= $(PREFIX)/lib/systemd/system

.PHONY: setup release run install test tsan-test bench fuzz fuzz-smoke format clean

setup:
	@bash scripts/setup.sh

release: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	@bash scripts/run.sh $(RELEASE_DIR)

# Builds nothing, so that `sudo make install` leaves no root-owned files in the build tree.
install:
	@test -x $(RELEASE_DIR)/src/server/tarnwick || { echo "run 'make release' first" >&2; exit 1; }
	install -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(SHAREDIR) $(DESTDIR)$(UNITDIR)
	install -m 0755 $(RELEASE_DIR)/src/server/tarnwick $(DESTDIR)$(BINDIR)/tarnwick
	install -m 0644 packaging/settings.json $(DESTDIR)$(SHAREDIR)/settings.json
	sed -e 's|@BINDIR@|$(BINDIR)|g' -e 's|@SHAREDIR@|$(SHAREDIR)|g' packaging/tarnwick.service > $(DESTDIR)$(UNITDIR)/tarnwick.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/tarnwick.service

# The benchmarks are built too (not run), so that the release build of `make run` cannot break unseen.
test: setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_TESTS=ON -DTW_BENCH=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 1200
	@$(MAKE) --no-print-directory tsan-test fuzz-smoke

# ThreadSanitizer excludes AddressSanitizer, so it has a tree of its own; a report fails its test.
tsan-test: setup
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TSAN=ON -DTW_TESTS=ON -DTW_COMPONENTS="$(TSAN_COMPONENTS)"
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 1200

# `make bench BENCH="pagestore datastore"` runs only those.
bench: release
	@bash bench/run.sh $(RELEASE_DIR) $(BENCH)

# Fuzz targets need clang's libFuzzer: build them, and only what they need, in a separate tree.
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=OFF -DTW_FUZZ=ON -DTW_SANITIZE=ON -DTW_COMPONENTS="$(FUZZ_COMPONENTS)"
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_TARGETS) pagestore_fuzz_seeds

# Each fuzz target replays its kept corpus (fuzz/corpus/) and mutates for FUZZ_SECONDS.
fuzz-smoke: fuzz
	bash fuzz/smoke.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
