# voq: one command to test (`make test`) on a fresh machine.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD := build
VENV := .venv
# What the Python side needs to build and test the module (the floors are
# pyproject.toml's build requirements; pytest-xdist runs the tests in $(JOBS)
# processes).
PYTHON_PACKAGES := 'numpy>=2.0' pytest pytest-xdist 'scikit-build-core>=0.10'
# Compared against in the Python benchmarks only; rows skip cleanly without them.
BENCH_PYTHON_PACKAGES := blosc2 numexpr
# The module's build compiles the core again with the release flags: ccache
# serves it from the release build's objects.
LAUNCHER := -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
# One compiler name for the release build and the module build, so that their
# cache entries match.
export CXX ?= g++
# The sanitizer build compiles with clang instead, so that the tests compile
# the library with both compilers at no extra cost (and `make fuzz` keeps
# building). Debian 12's clang 16, installed as `make fuzz` installs it.
CLANG := clang++-16
CLANG_DEBIAN_PACKAGES := clang-16 libclang-rt-16-dev

# The Python that builds, installs and tests the module: $(PYTHON) itself when
# it runs a virtual environment (PYTHON=path/to/venv/bin/python, or an activated
# one), else the project-local $(VENV) made from $(PYTHON). So nothing is ever
# installed into a system Python, which may refuse it (externally managed) and
# is shared with everything else on the machine. A virtual environment is
# recognised as Python itself does: by the pyvenv.cfg beside its executable or
# one folder up (no need to run a Python that may not be installed yet).
python_path := $(shell command -v $(PYTHON) 2>/dev/null)
python_venv_cfg := $(if $(python_path),$(wildcard $(dir $(python_path))pyvenv.cfg $(dir $(python_path))../pyvenv.cfg))
ENV_PYTHON := $(if $(python_venv_cfg),$(PYTHON),$(VENV)/bin/python)
PIP := $(ENV_PYTHON) -m pip --disable-pip-version-check

.PHONY: test deps clang-deps cpp-test cpp-test-sanitize python-module python-test demo bench bench-python bench-compare fuzz clean

test: cpp-test cpp-test-sanitize python-test

# Every target that builds or runs anything depends on this, so under `make -j`
# nothing starts before the dependencies are in place; make runs it once.
deps:
	./scripts/install-deps.sh $(PYTHON) $(ENV_PYTHON) $(PYTHON_PACKAGES)

# The sanitizer build's compiler, after the common dependencies.
clang-deps: deps
	VOQ_EXTRA_DEBIAN_PACKAGES="$(CLANG_DEBIAN_PACKAGES)" ./scripts/install-deps.sh $(PYTHON) $(ENV_PYTHON)

# Builds the extension module through scikit-build-core (incrementally, in
# $(BUILD)/python) and installs it into $(ENV_PYTHON).
python-module: deps
	CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install --quiet --no-build-isolation \
	  --root-user-action=ignore .

python-test: python-module
	$(ENV_PYTHON) -m pytest -q -n $(JOBS) python/tests

demo: python-module
	$(ENV_PYTHON) python/examples/demo.py

$(BUILD)/release/build.ninja: | deps
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER)

# The ASan+UBSan build (C++ tests and the fuzz harnesses' replay tests), with
# clang; a folder of its own, apart from the g++ one that earlier trees made.
SANITIZE_BUILD := $(BUILD)/sanitize-clang
$(SANITIZE_BUILD)/build.ninja: | clang-deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOQ_SANITIZE=ON \
	  -DCMAKE_CXX_COMPILER=$(CLANG) $(LAUNCHER)

cpp-test: deps $(BUILD)/release/build.ninja
	cmake --build $(BUILD)/release -j $(JOBS)
	ctest --test-dir $(BUILD)/release --output-on-failure -j $(JOBS)

cpp-test-sanitize: clang-deps $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# The C++ tests under ThreadSanitizer, in a build of their own; not part of
# `make test`. A hostile size must fail as heap exhaustion, as in the other
# builds, so the sanitizer's allocator returns null instead of reporting it.
.PHONY: tsan
$(BUILD)/tsan/build.ninja: | deps
	cmake -S . -B $(BUILD)/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOQ_SANITIZE_THREAD=ON $(LAUNCHER)

tsan: deps $(BUILD)/tsan/build.ninja
	cmake --build $(BUILD)/tsan -j $(JOBS)
	TSAN_OPTIONS=allocator_may_return_null=1 ctest --test-dir $(BUILD)/tsan --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOQ_BUILD_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)

# The Python-level benchmarks (figures printed, nothing asserted).
bench-python: python-module
	$(PIP) install --quiet $(BENCH_PYTHON_PACKAGES) || \
	  echo "benchmark-only packages not installed: their rows are skipped"
	$(ENV_PYTHON) bench/archive_bench.py
	$(ENV_PYTHON) bench/shape_views_bench.py
	$(ENV_PYTHON) bench/bitops_bench.py
	$(ENV_PYTHON) bench/compare_bench.py
	$(ENV_PYTHON) bench/where_bench.py
	$(ENV_PYTHON) bench/unary_bench.py
	$(ENV_PYTHON) bench/reduce_bench.py
	$(ENV_PYTHON) bench/kernel_rows_bench.py
	$(ENV_PYTHON) bench/wide_vector_bench.py
	$(ENV_PYTHON) bench/arith_bench.py
	$(ENV_PYTHON) bench/cast_bench.py
	$(ENV_PYTHON) bench/chain_bench.py
	$(ENV_PYTHON) bench/plan_bench.py
	$(ENV_PYTHON) bench/threads_bench.py
	$(ENV_PYTHON) bench/interrupt_poll_bench.py

# The read-plan graph families on every road, read by this tree's module and
# by the module of the earlier commit BASE (checked out and built once under
# $(BUILD)/compare/), printing new/old for time, elements computed and blocks
# decoded; not part of `make test`. COMPARE_FLAGS=--quick for small sizes.
BASE ?= ff7c0b9
COMPARE_FLAGS ?=
bench-compare: python-module
	$(ENV_PYTHON) bench/compare_builds.py $(BASE) --jobs $(JOBS) $(COMPARE_FLAGS)

# The libFuzzer targets in fuzz/, built with clang 16 (installed if missing)
# and run for FUZZ_SECONDS each; not part of `make test`.
FUZZ_SECONDS ?= 60
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/fuzz.sh $(BUILD)/fuzz

clean:
	rm -rf $(BUILD)
