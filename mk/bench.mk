# make bench: the per-operation costs (kernel_bench) and vekIPC beside sockets, pipes, ZeroMQ and
# Boost.Interprocess (ipc_bench), in a Release build of its own; writes bench/results/latest.md,
# the chart latest.png and their data.
#   BENCH_RUNS=N        runs of every case (default 7; the table gives medians)
#   BENCH_BEFORE=REV    also measures the library as it was at git revision REV, side by side
#   BENCH_ARGS=...      more arguments for ipc_bench, such as --only rt64 or --quick
#   BENCH_NOTE=TEXT     a line about the conditions of the run, written into the results
# Where the bridge is built (libnats-dev), bridge_bench then measures it beside plain NATS between
# two clients of the same libnats (and beside BENCH_BEFORE's bridge, where that revision has one),
# and writes bench/results/bridge.md.
# make bench-win32 runs the vekIPC cases of the 32-bit DLL under Wine beside a Windows named pipe,
# in a Wine prefix of its own so that it never stops the wine server of a test run, and counts
# the wine-server calls per round trip of each side of both (bench/server_calls.sh).
BENCH_BUILD := $(BUILD)/bench
BENCH_RESULTS := bench/results
BENCH_RUNS ?= 7
BENCH_BEFORE ?=
BENCH_ARGS ?=
BENCH_NOTE ?=
BENCH_NOTE_ARG = $(if $(BENCH_NOTE),--note "$(BENCH_NOTE)")
BENCH_WINE_NOTE := Under Wine the CPU columns count the two Windows processes, not the wine server that serves their kernel calls.
BENCH_RELEASE := -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DVEKIPC_TESTS=OFF

.PHONY: bench bench-build bench-before bench-win32

$(BENCH_BUILD)/build.ninja:
	cmake -S . -B $(BENCH_BUILD) -G Ninja $(BENCH_RELEASE)

bench-build: $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target vekIPC kernel_bench ipc_bench queue_tool vekipc

# The older library, built from an export of that revision with the same flags.
BENCH_BEFORE_DIR := $(BUILD)/bench-before/$(BENCH_BEFORE)
bench-before:
ifneq ($(BENCH_BEFORE),)
	@if [ ! -f $(BENCH_BEFORE_DIR)/build/build.ninja ]; then \
	  rm -rf $(BENCH_BEFORE_DIR) && mkdir -p $(BENCH_BEFORE_DIR)/src && \
	  git archive $(BENCH_BEFORE) | tar -x -C $(BENCH_BEFORE_DIR)/src && \
	  cmake -S $(BENCH_BEFORE_DIR)/src -B $(BENCH_BEFORE_DIR)/build -G Ninja $(BENCH_RELEASE) >/dev/null; fi
	cmake --build $(BENCH_BEFORE_DIR)/build -j $(JOBS) --target vekIPC
endif

BENCH_VARIANTS := $(if $(BENCH_BEFORE),--variant "before=$(CURDIR)/$(BENCH_BEFORE_DIR)/build")

bench: deps bench-build bench-before
	mkdir -p $(BENCH_RESULTS)
	$(BENCH_BUILD)/bench/kernel_bench --benchmark_repetitions=7 --benchmark_report_aggregates_only=true \
	  --benchmark_out=$(BENCH_BUILD)/micro.csv --benchmark_out_format=csv
	$(BENCH_BUILD)/bench/ipc_bench --runs $(BENCH_RUNS) --out $(BENCH_RESULTS) --micro $(BENCH_BUILD)/micro.csv \
	  --label "$$(git describe --always --dirty)" $(BENCH_NOTE_ARG) $(BENCH_VARIANTS) $(BENCH_ARGS) || echo "some runs failed: see the table"
	cd $(BENCH_RESULTS) && gnuplot latest.gp
	@if grep -q 'build bench/bridge_bench' $(BENCH_BUILD)/build.ninja; then \
	  cmake --build $(BENCH_BUILD) -j $(JOBS) --target bridge_bench vekipc-bridge && \
	  before=""; if [ -n "$(BENCH_BEFORE)" ] && cmake --build $(BENCH_BEFORE_DIR)/build -j $(JOBS) --target vekipc-bridge \
	    >/dev/null 2>&1; then before="--before $(BENCH_BEFORE_DIR)/build/tools/bridge/vekipc-bridge"; fi; \
	  $(BENCH_BUILD)/bench/bridge_bench --bridge $(BENCH_BUILD)/tools/bridge/vekipc-bridge $$before --rounds $(BENCH_RUNS) \
	    --out $(BENCH_RESULTS)/bridge.md || echo "some bridge runs failed: see the table"; \
	else echo "bridge rows left out: the bench build has no vekipc-bridge (libnats-dev)"; fi
	@echo "Table: $(BENCH_RESULTS)/latest.md  Chart: $(BENCH_RESULTS)/latest.png  Bridge: $(BENCH_RESULTS)/bridge.md"

# The same harness against the 32-bit DLL: its vekIPC cases and the Windows named pipe. The label
# is taken before the results file is opened, which would make the tree look changed.
BENCH_WIN32 := $(BUILD)/bench-win32
$(BENCH_WIN32)/build.ninja:
	cmake -S . -B $(BENCH_WIN32) -G Ninja $(BENCH_RELEASE) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake
bench-win32: deps $(BENCH_WIN32)/build.ninja
	cmake --build $(BENCH_WIN32) -j $(JOBS) --target vekIPC
	i686-w64-mingw32-g++-posix -std=c++17 -O2 -Wall -Wextra -Wshadow -Iinclude -o $(BENCH_WIN32)/ipc_bench.exe \
	  bench/ipc_bench.cpp bench/harness.cpp bench/vekipc_cases.cpp bench/named_pipe_cases.cpp $(BENCH_WIN32)/libvekIPC.dll.a \
	  -static -static-libgcc -static-libstdc++
	label=$$(git describe --always --dirty) && \
	VEKIPC_WINEPREFIX=$(CURDIR)/$(BENCH_WIN32)/wineprefix scripts/wine-run.sh wine $(BENCH_WIN32)/ipc_bench.exe --runs $(BENCH_RUNS) \
	  --label "$$label" --note "$(BENCH_WINE_NOTE) $(BENCH_NOTE)" $(BENCH_ARGS) | tr -d '\r' > $(BENCH_RESULTS)/wine32.md
	VEKIPC_WINEPREFIX=$(CURDIR)/$(BENCH_WIN32)/wineprefix bench/server_calls.sh $(BENCH_WIN32)/ipc_bench.exe \
	  | sed '1s/^/\n/' >> $(BENCH_RESULTS)/wine32.md
	@echo "Table: $(BENCH_RESULTS)/wine32.md"
