# make run           installs what is missing, builds quietly, and runs the system's main job on the
#                    state folder build/demo-state (seeded from demo/state when present)
# make check         builds and runs the tests of the default build, without the fuzz runs
# make test          installs what is missing, builds, runs every test, then builds the fuzz targets
#                    with clang's libFuzzer (asan preset) and runs each for a few seconds
# make asan          the sanitizer build (clang, ASan + UBSan) and every test in it but the fuzz runs
# make test L=kobj   builds and runs the tests that carry the label (a folder such as kobj or
#                    storage/records, or a behaviour label), without the fuzz runs
# make bench-live    (root) installs bench/packages.txt, builds the engine's daemon, and measures
#                    throughput through it between two namespaces against a plain veth pair and
#                    against nftables on that pair
# make screenshots   (root) runs the live console test and copies its pictures of the console and
#                    of the notifier's popup into docs/, where the README shows them
# make format        formats every C and C++ file of the tree; make format-check only reports
JOBS ?= $(shell nproc)
DEMO_STATE ?= $(CURDIR)/build/demo-state
L ?=

SOURCES = git ls-files -z -- '*.c' '*.cc' '*.h'

.PHONY: setup configure build run check test asan bench bench-live screenshots format format-check \
	clean

setup:
	@tools/setup

configure: setup
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

# The demonstration shows its own output: the build's lines go to build/default/build.log (shown
# only when the build fails).
run: configure
	@mkdir -p build/default
	@printf 'Building ... '
	@cmake --build --preset default -j $(JOBS) >build/default/build.log 2>&1 || \
		{ echo failed; tail -n 40 build/default/build.log; exit 1; }
	@echo "done (log: build/default/build.log)"
	@tools/run-demo "$(CURDIR)/build/default" "$(DEMO_STATE)"

check: configure
	@cmake --build --preset default -j $(JOBS)
	@ctest --preset default -j $(JOBS) -LE '^fuzz$$'

ifeq ($(L),)
test: build
	@ctest --preset default -j $(JOBS)
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS) --target nfx_fuzzers
	@ctest --preset asan -j $(JOBS) -L '^fuzz$$'
else
test: build
	@ctest --preset default -j $(JOBS) -L '$(L)'
endif

# The fuzz targets' runs belong to `make test`; here they are built, and the rest runs.
asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS) -LE '^fuzz$$'


bench: setup
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)

# The live benchmark's tools are not the build's: their own list, installed only here.
# The daemon is the bench build's, whose filter limit lets a direction's table hold 10,000 rules.
bench-live: setup
	@tools/setup bench/packages.txt
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS) --target nfxdrvsd vxd_device_client \
		nfx_bench_vxd_device nfx_bench_port_relay
	@bench/daemon_throughput.sh build/bench build/bench

# The pictures come from the test's run of the real console against the live service and engine.
screenshots: configure
	@test "$$(id -u)" = 0 || { echo "make screenshots needs root (network namespaces)"; exit 1; }
	@cmake --build --preset default -j $(JOBS) --target nfx_console_live_test
	@rm -f build/default/screenshots/console_live_*.png
	@ctest --preset default -L console_live --output-on-failure
	@mkdir -p docs
	@cp build/default/screenshots/console_live_user_web_filters.png docs/console.png
	@cp build/default/screenshots/console_live_notifier_popup.png docs/notifier_popup.png

format:
	@$(SOURCES) | xargs -0 clang-format -i

format-check:
	@$(SOURCES) | xargs -0 clang-format --dry-run --Werror

clean:
	rm -rf build
