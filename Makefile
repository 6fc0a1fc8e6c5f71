# Entry points for a fresh machine: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
PY := .venv/bin/python

.PHONY: setup setup-module build build-module demo test test-cpp test-py check-layers bench clean fuzz crash-trials fault-sweep test-asan-py

setup:
	@scripts/setup.sh

# What the module alone needs: the system packages and .venv, without the
# Python packages of the tests.
setup-module:
	@scripts/setup.sh --module

# BUILD_TYPE sets CMAKE_BUILD_TYPE for $(BUILD) (RelWithDebInfo when a tree
# is first configured without it): `make demo BUILD=build-release
# BUILD_TYPE=Release` builds the module without debug information.
BUILD_TYPE ?=
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
  $(if $(BUILD_TYPE),-DCMAKE_BUILD_TYPE=$(BUILD_TYPE)) >/dev/null

# Everything: the core, the module, the C++ tests, the fuzz, fault and C++
# bench targets.
build: setup
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)

# The extension module and the core it links: all that the example needs.
build-module: setup-module
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target quendal_py

# The first look, then where the rest of the tour is.
TOUR := $(filter-out quickstart.py,$(notdir $(wildcard examples/*.py)))

demo: build-module
	PYTHONPATH=$(BUILD)/python $(PY) examples/quickstart.py
	@echo
	@echo "More examples, one per area, in examples/: $(TOUR)"
	@echo "Run one with:  PYTHONPATH=$(BUILD)/python $(PY) examples/graph.py"
	@echo "README.md shows what each prints, and how to use the module from your own program."

# Each suite prints its failures in full and otherwise a short summary
# (scripts/test_summary.sh drops the lines of passing tests).
test-cpp: build
	@echo "== C++ tests (ctest)"
	@cd $(BUILD) && $(CURDIR)/scripts/test_summary.sh cpp ctest --output-on-failure -j $(JOBS)

test-py: build
	@echo "== Python tests (pytest)"
	@PYTHONPATH=$(BUILD)/python scripts/test_summary.sh py $(PY) -m pytest -q tests

# Includes point one way between the layers of src/ (see src/README.md).
check-layers:
	@python3 scripts/check_layers.py

test: check-layers test-cpp test-py

bench: build
	@scripts/setup.sh --bench
	@for f in bench/*.py; do echo "== $$f"; PYTHONPATH=$(BUILD)/python QUENDAL_BUILD=$(BUILD) $(PY) $$f || exit 1; done

# The long reliability runs, by hand; CI runs their short forms in `make test`.
# make fuzz: every fuzz target for FUZZ_SECONDS each, FUZZ_JOBS at a time.
# Where clang-19 is installed (the setup installs it for this target only)
# the targets run under libFuzzer, instrumented with ASan and UBSan, in
# LIBFUZZER_BUILD (scripts/libfuzzer_run.sh; corpus, findings and logs in
# $(LIBFUZZER_BUILD)/fuzz-out); elsewhere under the seeded driver in the
# sanitizer build (FUZZ_BUILD), findings in $(FUZZ_BUILD)/fuzz-findings.
FUZZ_BUILD ?= build-asan
LIBFUZZER_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_SEED ?= 1
FUZZ_JOBS ?= 2
TRIALS ?= 1000

fuzz: setup
	@scripts/setup.sh --fuzz
	@if command -v clang++-19 >/dev/null 2>&1; then \
	  CC=clang-19 CXX=clang++-19 cmake -S . -B $(LIBFUZZER_BUILD) -G Ninja -DQUENDAL_LIBFUZZER=ON \
	    -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null && \
	  cmake --build $(LIBFUZZER_BUILD) -j $(JOBS) --target quendal_libfuzzer && \
	  scripts/libfuzzer_run.sh $(LIBFUZZER_BUILD)/tests/fuzz/quendal_libfuzzer $(LIBFUZZER_BUILD)/fuzz-out \
	    $(FUZZ_SECONDS) $(FUZZ_JOBS); \
	else \
	  cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUENDAL_SANITIZE=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null && \
	  cmake --build $(FUZZ_BUILD) -j $(JOBS) --target quendal_fuzz && \
	  $(PY) tests/fuzz/make_corpus.py $(FUZZ_BUILD)/fuzz-corpus && \
	  $(FUZZ_BUILD)/tests/fuzz/quendal_fuzz list | xargs -P $(FUZZ_JOBS) -I{} env ASAN_OPTIONS=hard_rss_limit_mb=2048:detect_leaks=1 \
	    $(FUZZ_BUILD)/tests/fuzz/quendal_fuzz run {} --seconds $(FUZZ_SECONDS) --seed $(FUZZ_SEED) \
	    --corpus tests/fuzz/regressions/{} --corpus $(FUZZ_BUILD)/fuzz-corpus/{} \
	    --crash-dir $(FUZZ_BUILD)/fuzz-findings; \
	fi
	@$(MAKE) --no-print-directory build
	PYTHONPATH=$(BUILD)/python $(PY) -X dev tests/fuzz/py_binding.py --seconds $(FUZZ_SECONDS) --seed $(FUZZ_SEED)

# pytest against the module of the sanitizer build (ASAN_BUILD): the binding,
# the readers, persistence and the reliability checks (ASAN_PYTEST; the
# whole suite with ASAN_PYTEST=tests), any ASan or UBSan report failing the
# run (scripts/asan_pytest.sh). Kept out of `make test` because building the
# core a second time, instrumented, costs minutes on a cold cache; .ci/run
# runs it after `make test`.
ASAN_BUILD ?= build-asan
ASAN_PYTEST ?= tests/test_binding_layer.py tests/test_module.py tests/test_nodes.py tests/test_edges.py \
  tests/test_query.py tests/test_query_faults.py tests/test_execute.py tests/test_statements.py \
  tests/test_persistence.py tests/test_snapshot_open.py tests/test_checkpoints.py tests/fuzz tests/crash

test-asan-py: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DQUENDAL_SANITIZE=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target quendal_py quendal_probe
	scripts/asan_pytest.sh $(ASAN_BUILD) $(ASAN_PYTEST)

crash-trials: build
	PYTHONPATH=$(BUILD)/python $(PY) tests/crash/crash_trials.py --trials $(TRIALS)

fault-sweep: build
	PYTHONPATH=$(BUILD)/python $(PY) tests/fault/fault_sweep.py

clean:
	rm -rf $(BUILD)
