# The 64-bit Windows DLL, and the proof that it and the 32-bit one speak the same wire: each
# build's bitness and liveness cases run against the other build's binary as their peer, in one
# wine server.
$(BUILD)/win64/build.ninja:
	cmake -S . -B $(BUILD)/win64 $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-x86_64.cmake

.PHONY: win64 check-win64 check-bitness
win64: $(BUILD)/win64/build.ninja
	cmake --build $(BUILD)/win64 -j $(JOBS)

# Wine reaches the Unix file system through drive Z:.
BITNESS_TEST = Z:$(CURDIR)/$(BUILD)/$(1)/tests/bitness_test.exe
LIVENESS_TEST = Z:$(CURDIR)/$(BUILD)/$(1)/tests/liveness_test.exe
CLASSIC_WIRE_TEST = Z:$(CURDIR)/$(BUILD)/$(1)/tests/classic_wire_test.exe
check-win64:
	scripts/wine-run.sh sh -c 'cd $(BUILD)/win64 && $(CTEST)'
	$(MAKE) check-bitness
check-bitness:
	scripts/wine-run.sh sh -c '\
	  VEKIPC_OTHER_BUILD_PEER="$(call BITNESS_TEST,win64)" wine $(BUILD)/win32/tests/bitness_test.exe && \
	  VEKIPC_OTHER_BUILD_PEER="$(call BITNESS_TEST,win32)" wine $(BUILD)/win64/tests/bitness_test.exe && \
	  VEKIPC_OTHER_BUILD_PEER="$(call LIVENESS_TEST,win64)" wine $(BUILD)/win32/tests/liveness_test.exe && \
	  VEKIPC_OTHER_BUILD_PEER="$(call LIVENESS_TEST,win32)" wine $(BUILD)/win64/tests/liveness_test.exe && \
	  VEKIPC_OTHER_BUILD_PEER="$(call CLASSIC_WIRE_TEST,win64)" wine $(BUILD)/win32/tests/classic_wire_test.exe && \
	  VEKIPC_OTHER_BUILD_PEER="$(call CLASSIC_WIRE_TEST,win32)" wine $(BUILD)/win64/tests/classic_wire_test.exe'

BUILD_EXTRA += win64
CHECK_EXTRA += check-win64
