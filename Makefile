# Developer entry points: `make demo` and `make test` are all a new machine needs.
PYTHON    := /usr/bin/python3
BUILD     := build
BENCH_DIR := build-bench
JOBS      ?= $(shell nproc)
PYENV     := PYTHONPATH=$(CURDIR)/$(BUILD)/python

.PHONY: deps build test test-cpp test-python demo bench fuzz clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	$(PYENV) $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

demo: build
	$(PYENV) $(PYTHON) examples/quickstart.py

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTHO_BENCH=ON -DZENTHO_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/run-benchmarks $(BENCH_DIR)

fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTHO_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BENCH_DIR) build-fuzz
