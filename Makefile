# One command builds and tests (make check), one shows the library at work (make demo).
BUILD := build
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST := ctest --output-on-failure --no-tests=error -j $(JOBS)

# Further targets live in mk/*.mk, one file per area; each may add to these lists.
.DEFAULT_GOAL := all
BUILD_EXTRA :=
CHECK_EXTRA :=
include $(wildcard mk/*.mk)

.PHONY: all deps deps-demo linux win32 asan tsan check check-linux check-asan check-tsan check-win32 demo clean

all: linux win32

deps:
	@scripts/install-deps.sh
deps-demo:
	@scripts/install-deps.sh demo

$(BUILD)/linux/build.ninja:
	cmake -S . -B $(BUILD)/linux $(CMAKE_FLAGS)
$(BUILD)/win32/build.ninja:
	cmake -S . -B $(BUILD)/win32 $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake
$(BUILD)/asan/build.ninja:
	cmake -S . -B $(BUILD)/asan $(CMAKE_FLAGS) -DVEKIPC_SANITIZE=address
$(BUILD)/tsan/build.ninja:
	cmake -S . -B $(BUILD)/tsan $(CMAKE_FLAGS) -DVEKIPC_SANITIZE=thread

linux: $(BUILD)/linux/build.ninja
	cmake --build $(BUILD)/linux -j $(JOBS)
win32: $(BUILD)/win32/build.ninja
	cmake --build $(BUILD)/win32 -j $(JOBS)
asan: $(BUILD)/asan/build.ninja
	cmake --build $(BUILD)/asan -j $(JOBS)
tsan: $(BUILD)/tsan/build.ninja
	cmake --build $(BUILD)/tsan -j $(JOBS)

check: deps
	$(MAKE) linux win32 asan tsan $(BUILD_EXTRA)
	$(MAKE) check-linux check-asan check-tsan check-win32 $(CHECK_EXTRA)
	$(MAKE) check-format

check-linux:
	cd $(BUILD)/linux && $(CTEST)
check-asan:
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)
# TSan needs the classic address layout that newer kernels randomise away.
check-tsan:
	cd $(BUILD)/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 setarch $$(uname -m) -R $(CTEST)
check-win32:
	scripts/wine-run.sh sh -c 'cd $(BUILD)/win32 && $(CTEST)'

# The demo needs the library and the tool only: a build of its own without tests or benchmarks,
# so that it installs none of what they need.
$(BUILD)/demo/build.ninja:
	cmake -S . -B $(BUILD)/demo $(CMAKE_FLAGS) -DVEKIPC_TESTS=OFF -DVEKIPC_BENCHMARKS=OFF -DVEKIPC_EXAMPLES=OFF -DVEKIPC_TOOLS=ON
demo: deps-demo $(BUILD)/demo/build.ninja
	cmake --build $(BUILD)/demo -j $(JOBS)
	tools/demo.sh $(BUILD)/demo

clean:
	rm -rf $(BUILD)
