# make run   installs what is missing, builds quietly, and runs the system's main job on the state
#            folder build/demo-state (seeded from demo/state when present)
# make test  installs what is missing, builds, runs every test, then builds the fuzz targets with
#            clang's libFuzzer (asan preset) and runs each for a few seconds
JOBS ?= $(shell nproc)
DEMO_STATE ?= $(CURDIR)/build/demo-state

.PHONY: setup build run test asan bench clean

setup:
	@tools/setup

build: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

# The demonstration shows its own output: the build's lines go to build/default/build.log (shown
# only when the build fails).
run: setup
	@cmake --preset default >/dev/null
	@mkdir -p build/default
	@printf 'Building ... '
	@cmake --build --preset default -j $(JOBS) >build/default/build.log 2>&1 || \
		{ echo failed; tail -n 40 build/default/build.log; exit 1; }
	@echo "done (log: build/default/build.log)"
	@tools/run-demo "$(CURDIR)/build/default" "$(DEMO_STATE)"

test: build
	@ctest --preset default -j $(JOBS)
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS) --target nfx_fuzzers
	@ctest --preset asan -j $(JOBS) -L fuzz

asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

bench: setup
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)

clean:
	rm -rf build
