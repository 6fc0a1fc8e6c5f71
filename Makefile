# Entry points for a fresh machine: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
PY := .venv/bin/python

.PHONY: setup build demo test test-cpp test-py check-layers bench clean

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	PYTHONPATH=$(BUILD)/python $(PY) examples/quickstart.py

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-py: build
	PYTHONPATH=$(BUILD)/python $(PY) -m pytest -q tests

# Includes point one way between the layers of src/ (see src/README.md).
check-layers:
	@python3 scripts/check_layers.py

test: check-layers test-cpp test-py

bench: build
	@for f in bench/*.py; do echo "== $$f"; PYTHONPATH=$(BUILD)/python QUENDAL_BUILD=$(BUILD) $(PY) $$f || exit 1; done

clean:
	rm -rf $(BUILD)
