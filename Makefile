# Developer entry points: `make demo` and `make test` are all a new machine needs.
PYTHON    := /usr/bin/python3
BUILD     := build
BENCH_DIR := build-bench
JOBS      ?= $(shell nproc)
PYENV     := PYTHONPATH=$(CURDIR)/$(BUILD)/python

.PHONY: deps build frontend zenthokit dashboard test test-cpp test-python demo bench fuzz clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja frontend
	cmake --build $(BUILD) -j $(JOBS)

# The dashboard's web front end: zenthoviz/dist is rebuilt when npm is present and a source is newer
# (npm ci first when node_modules is missing or older than the lock file); zenthokit in build/python
# links it beside the module, so plot() finds it from any working directory.
VIZ     := zenthoviz
VIZ_SRC := $(VIZ)/index.html $(VIZ)/vite.config.js $(VIZ)/package.json $(wildcard $(VIZ)/src/*)

frontend: deps zenthokit
	@if command -v npm >/dev/null; then $(MAKE) --no-print-directory $(VIZ)/dist/index.html; \
	 else echo "npm not found: the dashboard front end (zenthoviz/dist) is not built"; fi

$(VIZ)/node_modules/.package-lock.json: $(VIZ)/package-lock.json
	cd $(VIZ) && npm ci --no-audit --no-fund

$(VIZ)/dist/index.html: $(VIZ_SRC) $(VIZ)/node_modules/.package-lock.json
	cd $(VIZ) && npm run build

zenthokit:
	@mkdir -p $(BUILD)/python/zenthokit/zenthoviz
	@cp $(VIZ)/zenthokit/__init__.py $(BUILD)/python/zenthokit/__init__.py
	@ln -sfn $(CURDIR)/$(VIZ)/dist $(BUILD)/python/zenthokit/zenthoviz/dist

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	$(PYENV) $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

demo: build
	$(PYENV) $(PYTHON) examples/quickstart.py

dashboard: build
	$(PYENV) $(PYTHON) examples/dashboard.py --out $(BUILD)/dashboard

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTHO_BENCH=ON -DZENTHO_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/run-benchmarks $(BENCH_DIR)

# The libFuzzer targets (clang, with ASan and UBSan), each run briefly over its seeds; FUZZ_RUNS
# sets how many inputs each gets.
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTHO_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)
	scripts/run-fuzz build-fuzz

clean:
	rm -rf $(BUILD) $(BENCH_DIR) build-fuzz
