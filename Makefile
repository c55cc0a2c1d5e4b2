# Everyday commands. `make test` sets up a fresh machine, builds and runs every test.
PY := .venv/bin/python
BUILD_DIR := build/dev
JOBS ?= $(shell nproc)

.PHONY: setup build test clean

setup:
	@scripts/setup.sh

# Incremental development build: the module lands in python/zelkio/ and is imported in place.
build: setup
	@$(PY) -c 'import sys; sys.exit(0)'
	@mkdir -p $(BUILD_DIR)
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DPython_EXECUTABLE=$(abspath $(PY)) \
		-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > $(BUILD_DIR).configure.log 2>&1 \
		|| (cat $(BUILD_DIR).configure.log; exit 1)
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	PYTHONPATH=python $(PY) -m pytest

clean:
	rm -rf build python/zelkio/cpp*.so
