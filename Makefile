# make build: .venv with tarvik installed; make test: C++ and Python tests;
# make test-cluster: the sweep on a local Ray instance; make demo: a
# simulated robot run; make bench: the benchmarks.
VENV_PY := .venv/bin/python
JOBS ?= 2
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: all env env-test build build-tests test test-cpp test-python test-cluster demo bench tsan asan asan-cpp asan-python fuzz wheel lint format clean

all: build

env:
	scripts/setup-env.sh

env-test:
	scripts/setup-env.sh --test

# .venv's copy builds in a folder of its own (build/venv), so a `pip install
# .` into some other environment (which builds in build/wheel/<tag>) does not
# make it rebuild everything.
build: env
	scripts/build-package.sh

# The same build with the C++ tests: they link the core library the package
# was built with, so the core is compiled once for both.
build-tests: env-test
	scripts/build-package.sh -C cmake.define.TARVIK_BUILD_TESTS=ON

test: test-cpp test-python

test-cpp: build-tests
	@echo "== C++ tests (CTest)"
	ctest --test-dir build/venv --output-on-failure -j $(JOBS)

test-python: build-tests
	@echo "== Python tests (pytest)"
	$(VENV_PY) -m pytest -q

# The sweep's tests that start a Ray instance (Ray, the "ray" extra, is
# installed for them only); the Dask ones are part of test-python.
test-cluster: build-tests
	scripts/setup-env.sh --cluster
	$(VENV_PY) -m pytest -q tests/cluster

# C++ tests under ThreadSanitizer. A report ends the process at once with a
# failing status, also in child processes that leave through _Exit.
TSAN_OPTIONS ?= halt_on_error=1 second_deadlock_stack=1
tsan: env-test
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=thread -DTARVIK_BUILD_TESTS=ON -DTARVIK_BUILD_PYTHON=OFF
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS="$(TSAN_OPTIONS)" ctest --test-dir build/tsan --output-on-failure

# C++ tests, then the Python suite, under AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc's runtimes). Any report fails the run;
# known reports that are not ours are listed with their reason in
# scripts/sanitizers/.
SANITIZER_DIR := $(CURDIR)/scripts/sanitizers
ASAN_RUN_OPTIONS ?= halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1
UBSAN_RUN_OPTIONS ?= halt_on_error=1:print_stacktrace=1:suppressions=$(SANITIZER_DIR)/ubsan.supp
ASAN_SITE := build/asan-python/site

asan: asan-cpp asan-python

asan-cpp: env-test
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=address,undefined -DTARVIK_BUILD_TESTS=ON -DTARVIK_BUILD_PYTHON=OFF
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS="$(ASAN_RUN_OPTIONS):detect_leaks=1" LSAN_OPTIONS="suppressions=$(SANITIZER_DIR)/lsan.supp" \
	UBSAN_OPTIONS="$(UBSAN_RUN_OPTIONS)" ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# The package built with both sanitizers into a folder of its own, put ahead
# of .venv's installed copy on the import path. The interpreter itself is not
# sanitized, so the runtimes are preloaded and leak checking is off (the
# interpreter keeps much of its memory until exit on purpose). The browser
# tests (every tests/python/*_browser.py: the replay page's, the live view's,
# the sweep report's) are left out: chromedriver, which they start, aborts at
# once with the ASan runtime preloaded (its shadow memory collides with
# chromedriver's mappings).
asan-python: env-test
	rm -rf $(ASAN_SITE)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV_PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps --target $(ASAN_SITE) \
		-C build-dir=build/asan-python/build -C cmake.build-type=RelWithDebInfo \
		-C cmake.define.TARVIK_SANITIZE=address,undefined .
	PYTHONPATH="$(CURDIR)/$(ASAN_SITE)" \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS="$(ASAN_RUN_OPTIONS):detect_leaks=0" UBSAN_OPTIONS="$(UBSAN_RUN_OPTIONS)" \
	$(VENV_PY) -m pytest -q -p no:cacheprovider --ignore-glob='tests/python/*_browser.py'

# libFuzzer targets (Debian's clang), each run for FUZZ_SECONDS. New inputs
# go to build/fuzz/corpus; the seeds in fuzz/corpus are only read. An input
# that breaks a target is saved under build/fuzz/crashes and fails the run,
# after every target has had its turn.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := turn_axis_text wall_resolver range_ray
fuzz:
	scripts/setup-env.sh --fuzz
	cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTARVIK_SANITIZE=fuzzer-no-link,address,undefined -DTARVIK_BUILD_FUZZ=ON -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_PYTHON=OFF
	cmake --build build/fuzz -j $(JOBS)
	@failed=""; \
	for target in $(FUZZ_TARGETS); do \
		mkdir -p build/fuzz/corpus/$$target build/fuzz/crashes; \
		echo "== fuzz_$$target for $(FUZZ_SECONDS) s"; \
		ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
		build/fuzz/fuzz_$$target -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			-artifact_prefix=build/fuzz/crashes/$$target- build/fuzz/corpus/$$target fuzz/corpus/$$target \
			|| failed="$$failed fuzz_$$target"; \
	done; \
	if [ -n "$$failed" ]; then echo "broken:$$failed (inputs in build/fuzz/crashes)"; exit 1; fi

# A wheel that carries the shared libraries it needs beyond the C and C++
# runtimes (spdlog, fmt), with the manylinux tag auditwheel finds for it, in
# build/dist; then installed into a fresh venv with those system libraries
# hidden from the loader.
WHEEL_DIR := build/dist
wheel:
	scripts/setup-env.sh --wheel
	rm -rf $(WHEEL_DIR)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV_PY) -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
		-w $(WHEEL_DIR)/raw .
	PATH="$(CURDIR)/.venv/bin:$$PATH" $(VENV_PY) -m auditwheel repair -w $(WHEEL_DIR) $(WHEEL_DIR)/raw/tarvik-*.whl
	$(VENV_PY) -m pytest -q -p no:cacheprovider tests/wheel

# The benchmarks: the simulation's, the side-by-side run against Box2D, what
# pieces on the table cost a tick (resting, and pushed against Box2D's own
# step of the same bodies), the runner's, a two-robot match's CPU time and
# device reads against one-robot runs, the cost of
# device calls against a no-op bound call, the signal-to-stop latency, the
# sweep's executors against the same runs started by xargs, long runs
# (ticks per simulated second of a 10 ms polling loop; one simulated hour
# with --trace --html: peak memory, page size, page load in Chromium), and
# world files (the loader's worst time on hostile files; loading, attaching
# and driving among big tables of short and table-spanning walls), how
# the simulated firmware's position moves settle, and the live view's cost
# to a fast run with no browser watching, and the cost of the noise keys to a
# tick.
bench: build
	scripts/setup-env.sh --bench
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCH=ON -DTARVIK_BUILD_PYTHON=OFF
	cmake --build build/bench -j $(JOBS)
	build/bench/tarvik_bench
	build/bench/tarvik_bench_box2d
	build/bench/tarvik_bench_pieces
	$(VENV_PY) bench/bench_runner.py
	$(VENV_PY) bench/bench_match.py
	$(VENV_PY) bench/bench_exit.py
	$(VENV_PY) bench/replay_page.py
	$(VENV_PY) bench/bench_bindings.py
	$(VENV_PY) bench/bench_signal_stop.py
	$(VENV_PY) bench/bench_sweep.py
	$(VENV_PY) bench/bench_long_run.py
	$(VENV_PY) bench/bench_world_files.py
	$(VENV_PY) bench/bench_position_moves.py
	$(VENV_PY) bench/bench_live.py
	$(VENV_PY) bench/bench_noise_keys.py

# The line follower on the oval track, through the runner in fast time: the
# summary, a trace, and the pictures of the run under build/.
DEMO_RUN := examples/line_follower.py --world examples/worlds/oval.toml --fast --duration 60 --seed 1
demo: build
	@mkdir -p build
	@echo "== the demo: $(DEMO_RUN)"
	$(VENV_PY) -m tarvik.sim $(DEMO_RUN) --trace build/demo.csv --svg build/demo.svg --html build/demo.html
	@echo "trace: build/demo.csv  picture: build/demo.svg  replay page (open in a browser): build/demo.html"

# The Python code (ruff, configured in pyproject.toml) and the C++ code
# (clang-format, .clang-format) checked against the project's style and
# lint rules; make format rewrites both in that style.
CXX_SOURCES = git ls-files '*.cpp' '*.hpp'
lint:
	scripts/setup-env.sh --lint
	$(VENV_PY) -m ruff check .
	$(VENV_PY) -m ruff format --check .
	$(CXX_SOURCES) | xargs .venv/bin/clang-format --dry-run --Werror

format:
	scripts/setup-env.sh --lint
	$(VENV_PY) -m ruff check --fix .
	$(VENV_PY) -m ruff format .
	$(CXX_SOURCES) | xargs .venv/bin/clang-format -i

clean:
	rm -rf build
