# Everyday commands. `make test` sets up a fresh machine, builds and runs every test.
PY := .venv/bin/python
BUILD_DIR := build/dev
JOBS ?= $(shell nproc)

# Compiles go through ccache where it is installed (setup installs it), keyed on paths relative to
# the checkout, so the development, sanitizer, fuzz and wheel builds of a second clone on the same
# machine reuse the first one's objects.
ifneq ($(shell command -v ccache),)
export CMAKE_C_COMPILER_LAUNCHER := ccache
export CMAKE_CXX_COMPILER_LAUNCHER := ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
endif

.PHONY: setup build test cross-windows lint format demo wheel wheel-check fuzz tsan asan clean

setup:
	@scripts/setup.sh

# Incremental development build: the module lands in python/zelkio/ and is imported in place.
# From scratch it compiles about 90 files (2-3 minutes on two cores); a rebuild takes seconds.
build: setup
	@$(PY) -c 'import sys; sys.exit(0)'
	@mkdir -p $(BUILD_DIR)
	@echo "build: configuring with cmake (log: $(BUILD_DIR).configure.log)"
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DPython_EXECUTABLE=$(abspath $(PY)) \
		-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > $(BUILD_DIR).configure.log 2>&1 \
		|| (cat $(BUILD_DIR).configure.log; exit 1)
	@echo "build: compiling into $(BUILD_DIR) on $(JOBS) cores, the modules land in python/zelkio/"
	@# Each step's line shows steps done / all and the seconds since the start: a link with
	@# link-time optimisation runs a minute with nothing else to show.
	@NINJA_STATUS='[%f/%t %es] ' cmake --build $(BUILD_DIR) -j $(JOBS)

# The C++ unit tests, then every Python test.
test: build
	@echo "test: the C++ unit tests"
	@$(BUILD_DIR)/native/unit_tests
	@echo "test: every Python test (about a minute on two cores)"
	@PYTHONPATH=python $(PY) -m pytest

# Lint: includes of src/ point down its layers (scripts/check_layers.py); style by ruff for Python
# and clang-format for C++ (both configured at the top of the tree and pinned in
# requirements-dev.txt, so every machine formats alike). `make format` applies the style.
CXX_SOURCES = $(shell find src fuzz tests bench -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h')

lint: setup
	$(PY) scripts/check_layers.py
	$(PY) -m ruff check .
	$(PY) -m ruff format --check .
	@echo clang-format --dry-run --Werror; .venv/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

format: setup
	$(PY) -m ruff check --fix .
	$(PY) -m ruff format .
	.venv/bin/clang-format -i $(CXX_SOURCES)

# The main job: a few hundred MB of transformer weights saved as ZELK (zstd, SHA-256), amended,
# loaded back and checked, with sizes and speeds printed. Writes build/demo/model.zelk.
demo: build
	PYTHONPATH=python $(PY) -m zelkio.demo

# A wheel for other machines: pip builds the two modules and their core library (scikit-build-core,
# in build/<tag>), then auditwheel copies libzstd, libdeflate and libcrypto into it and tags it
# manylinux. Lands in dist/.
wheel: setup
	@rm -rf build/wheel dist
	@echo "wheel: pip compiles both modules from scratch (2-3 minutes on two cores), then auditwheel repairs it"
	$(PY) -m pip wheel . --no-deps --no-build-isolation --disable-pip-version-check -q -w build/wheel
	PATH=$(abspath .venv/bin):$$PATH $(PY) -m auditwheel repair -w dist build/wheel/zelkio-*.whl

# The repaired wheel installed in a throwaway venv and used from outside the source tree.
wheel-check: wheel
	scripts/check_wheel.sh dist/zelkio-*.whl

# Fuzzing with clang's libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer: builds
# every fuzz/fuzz_<name>.cpp in build/fuzz, then runs each for FUZZ_SECONDS from its seed corpus
# fuzz/corpus/<name>/ (new inputs land in fuzz/out/<name>/). Any report stops the run.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 120
FUZZ_TARGETS := $(patsubst fuzz/fuzz_%.cpp,%,$(wildcard fuzz/fuzz_*.cpp))

fuzz:
	@scripts/setup.sh fuzz
	@mkdir -p $(FUZZ_DIR)
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DZELKIO_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all -DZELKIO_LIBFUZZER=ON \
		-DPython_EXECUTABLE=$(abspath $(PY)) \
		-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > $(FUZZ_DIR).configure.log 2>&1 \
		|| (cat $(FUZZ_DIR).configure.log; exit 1)
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target zelkio_fuzzers
	@for target in $(FUZZ_TARGETS); do \
		mkdir -p fuzz/out/$$target; \
		echo "fuzz: $$target for $(FUZZ_SECONDS) s"; \
		$(FUZZ_DIR)/fuzz/fuzz_$$target -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 \
			-print_final_stats=1 fuzz/out/$$target fuzz/corpus/$$target || exit 1; \
	done

# The package's Python files (subpackages too), as the sanitizer builds copy them beside their modules.
PACKAGE_SOURCES = $(shell cd python && find zelkio -name '*.py' -o -name '*.pyi' -o -name py.typed)

# The reader stress test, the stream reader (its worker queue), GPU loads (decoding threads
# sharing the staging blocks of a stream) and the process's thread pool under ThreadSanitizer: the
# modules are built with -fsanitize=thread into build/tsan/python/zelkio (beside a copy of the
# package) and the uninstrumented interpreter runs them with the sanitizer runtime preloaded (the
# tests pass it on to the interpreters they start). Any report fails the run. A child forked from
# a process with threads may start threads of its own (die_after_fork=0): the pool's fork test does.
TSAN_DIR := build/tsan
tsan: setup
	@mkdir -p $(TSAN_DIR)/python
	@cd python && cp --parents $(PACKAGE_SOURCES) $(abspath $(TSAN_DIR))/python/
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKIO_SANITIZE=thread \
		-DZELKIO_MODULE_DIR=$(abspath $(TSAN_DIR))/python/zelkio \
		-DPython_EXECUTABLE=$(abspath $(PY)) \
		-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > $(TSAN_DIR).configure.log 2>&1 \
		|| (cat $(TSAN_DIR).configure.log; exit 1)
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target cpp _native
	TSAN_OPTIONS="halt_on_error=1 exitcode=66 die_after_fork=0" LD_PRELOAD=$$($(CXX) -print-file-name=libtsan.so) \
		PYTHONPATH=$(TSAN_DIR)/python $(PY) -m pytest -p no:cacheprovider -q tests/io/test_reader_threads.py \
		tests/dstorage/test_stream_reader.py tests/payload/test_load_engine.py tests/payload/test_engine_threads.py \
		-k "gpu or not test_load_engine"

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer: both modules and the C++
# tests built into build/asan (the package copied beside the modules, the development build left
# alone), the unit tests run, then the whole pytest suite with the sanitizer runtime preloaded
# into the uninstrumented interpreter (with libstdc++, so the sanitizer sees C++ exceptions thrown
# from the modules). Any report fails the run; leaks are not checked, since the interpreter keeps
# its own memory until exit.
ASAN_DIR := build/asan
asan: setup
	@mkdir -p $(ASAN_DIR)/python
	@cd python && cp --parents $(PACKAGE_SOURCES) $(abspath $(ASAN_DIR))/python/
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKIO_SANITIZE=address,undefined \
		-DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all -DZELKIO_MODULE_DIR=$(abspath $(ASAN_DIR))/python/zelkio \
		-DPython_EXECUTABLE=$(abspath $(PY)) \
		-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > $(ASAN_DIR).configure.log 2>&1 \
		|| (cat $(ASAN_DIR).configure.log; exit 1)
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	$(ASAN_DIR)/native/unit_tests
	ASAN_OPTIONS="detect_leaks=0 halt_on_error=1 allocator_may_return_null=1" ZELKIO_SANITIZED=1 UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
		LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
		ZELKIO_NATIVE_DIR=$(abspath $(ASAN_DIR))/native \
		PYTHONPATH=$(ASAN_DIR)/python $(PY) -m pytest -p no:cacheprovider -q

# Compile check of the Windows streaming backend with mingw-w64: every file of src/dstorage
# that a Windows build compiles (the POSIX backend aside), warnings as errors. Nothing is linked.
CROSS_CXX := x86_64-w64-mingw32-g++-posix
CROSS_DIR := build/cross-windows
CROSS_SOURCES := $(filter-out src/dstorage/posix_%,$(wildcard src/dstorage/*.cpp))

cross-windows:
	@scripts/setup.sh cross
	@mkdir -p $(CROSS_DIR)
	@for source in $(CROSS_SOURCES); do \
		$(CROSS_CXX) -std=c++20 -O1 -Wall -Wextra -Wno-unused-parameter -Werror -Isrc \
			-c $$source -o $(CROSS_DIR)/$$(basename $$source .cpp).o || exit 1; \
	done
	@echo "cross-windows: $(words $(CROSS_SOURCES)) files compile for x86_64-w64-mingw32"

clean:
	rm -rf build python/zelkio/cpp*.so python/zelkio/_native*.so python/zelkio/libzelkio_core.so
