# make build: .venv with tarvik installed; make test: C++ and Python tests;
# make demo: a simulated robot run; make bench: the benchmarks.
VENV_PY := .venv/bin/python
CPP_BUILD := build/cpp
JOBS ?= 2

.PHONY: all env build test test-cpp test-python demo bench tsan clean

all: build

env:
	scripts/setup-env.sh

build: env
	$(VENV_PY) -m pip install -q --disable-pip-version-check --no-build-isolation .

test: build test-cpp test-python

test-cpp: env
	cmake -S . -B $(CPP_BUILD) -DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_TESTS=ON -DTARVIK_BUILD_PYTHON=OFF
	cmake --build $(CPP_BUILD) -j $(JOBS)
	ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

test-python: build
	$(VENV_PY) -m pytest -q

# C++ tests under ThreadSanitizer. A report ends the process at once with a
# failing status, also in child processes that leave through _Exit.
TSAN_OPTIONS ?= halt_on_error=1 second_deadlock_stack=1
tsan: env
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=thread -DTARVIK_BUILD_TESTS=ON -DTARVIK_BUILD_PYTHON=OFF
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS="$(TSAN_OPTIONS)" ctest --test-dir build/tsan --output-on-failure

# The benchmarks: the simulation's, the side-by-side run against Box2D (which
# the set-up installs for the benchmarks only), and the runner's.
bench: build
	scripts/setup-env.sh --bench
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCH=ON -DTARVIK_BUILD_PYTHON=OFF
	cmake --build build/bench -j $(JOBS)
	build/bench/tarvik_bench
	build/bench/tarvik_bench_box2d
	$(VENV_PY) bench/bench_runner.py
	$(VENV_PY) bench/bench_process.py
	$(VENV_PY) bench/replay_page.py

# The line follower on the oval track, through the runner in fast time: the
# summary, a trace, and the pictures of the run under build/.
DEMO_RUN := examples/line_follower.py --world examples/worlds/oval.toml --fast --duration 60 --seed 1
demo: build
	@mkdir -p build
	$(VENV_PY) -m tarvik.sim $(DEMO_RUN) --trace build/demo.csv --svg build/demo.svg --html build/demo.html
	@echo "trace: build/demo.csv  picture: build/demo.svg  replay page (open in a browser): build/demo.html"

clean:
	rm -rf build
