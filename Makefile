# voq: one command to test (`make test`) on a fresh machine.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD := build
PIP := $(PYTHON) -m pip --disable-pip-version-check
PYTHON_PACKAGES := numpy pytest scikit-build-core
# The Python module's build compiles the core again with the release flags:
# ccache serves it from the release build's objects.
LAUNCHER := -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
# One compiler name for every build, so that their cache entries match.
export CXX ?= g++

.PHONY: test deps cpp-test cpp-test-sanitize python-module python-test demo bench bench-python fuzz clean

test: deps cpp-test cpp-test-sanitize python-test

deps:
	./scripts/install-deps.sh $(PYTHON_PACKAGES)

# Builds the extension module through scikit-build-core (incrementally, in
# $(BUILD)/python) and installs it into the current Python.
python-module: deps
	CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install --quiet --no-build-isolation \
	  --root-user-action=ignore .

python-test: python-module
	$(PYTHON) -m pytest -q python/tests

demo: python-module
	$(PYTHON) python/examples/demo.py

$(BUILD)/release/build.ninja:
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER)

$(BUILD)/sanitize/build.ninja:
	cmake -S . -B $(BUILD)/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOQ_SANITIZE=ON $(LAUNCHER)

cpp-test: $(BUILD)/release/build.ninja
	cmake --build $(BUILD)/release -j $(JOBS)
	ctest --test-dir $(BUILD)/release --output-on-failure -j $(JOBS)

cpp-test-sanitize: $(BUILD)/sanitize/build.ninja
	cmake --build $(BUILD)/sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)/sanitize --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOQ_BUILD_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)

# The Python-level benchmarks (figures printed, nothing asserted).
bench-python: python-module
	$(PYTHON) bench/archive_bench.py
	$(PYTHON) bench/shape_views_bench.py

# The libFuzzer targets in fuzz/, built with clang 16 (installed if missing)
# and run for FUZZ_SECONDS each; not part of `make test`.
FUZZ_SECONDS ?= 60
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/fuzz.sh $(BUILD)/fuzz

clean:
	rm -rf $(BUILD)
