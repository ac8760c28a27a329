# The reliability campaign (docs/reliability.md): fuzzing, the long crash-injection run and the
# soak. None of these is part of make check; check runs the chaos suite's short form and the
# replay of the fuzz corpora as ordinary suites of every build.
FUZZ_SECONDS ?= 90
CHAOS_SECONDS ?= 600
# The fuzz build: clang, ASan+UBSan, and coverage for libFuzzer in every object.
FUZZ_FLAGS := -fsanitize=fuzzer-no-link

$(BUILD)/fuzz/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz $(CMAKE_FLAGS) -DVEKIPC_SANITIZE=address -DVEKIPC_FUZZ=ON \
	  "-DCMAKE_C_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)"

.PHONY: fuzz chaos soak
# FUZZ_SECONDS for each of the three fuzzers.
fuzz: deps $(BUILD)/fuzz/build.ninja
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target queue_fuzzer record_fuzzer bridge_fuzzer
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 tests/fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

# The chaos suite's campaign for CHAOS_SECONDS of kills instead of the short form.
chaos: deps linux
	VEKIPC_NAMESPACE=$(CURDIR)/$(BUILD)/linux/tests/namespaces/chaos_long VEKIPC_CHAOS_SECONDS=$(CHAOS_SECONDS) \
	  $(BUILD)/linux/tests/chaos/chaos_test --gtest_filter='Chaos.*'

# Ten million messages and a million requests through one pair of processes, then a shorter
# run of the same under valgrind's memcheck.
soak: deps linux
	VEKIPC_NAMESPACE=$(CURDIR)/$(BUILD)/linux/tests/namespaces/soak $(BUILD)/linux/tests/soak/soak_test
	VEKIPC_NAMESPACE=$(CURDIR)/$(BUILD)/linux/tests/namespaces/soak_memcheck VEKIPC_SOAK_MESSAGES=200000 VEKIPC_SOAK_REQUESTS=20000 VEKIPC_SOAK_FLAT=0 \
	  valgrind --tool=memcheck --error-exitcode=9 --leak-check=full --errors-for-leak-kinds=definite,indirect \
	  --trace-children=yes $(BUILD)/linux/tests/soak/soak_test
