# The Windows packages: vekIPC.dll, its import library, the header and vekipc.exe in one zip per
# build (win32, win64), laid out as `cmake --install` lays them (bin/, lib/, include/), with the
# CMake package, the pkg-config file and the example's source beside them.
VEKIPC_VERSION := $(shell sed -n 's/^project.vekIPC VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
windows_package = vekIPC-$(VEKIPC_VERSION)-$(1)
windows_zip = $(BUILD)/$(call windows_package,$(1)).zip

# $(call make_windows_zip,BUILD-NAME)
define make_windows_zip
	rm -rf $(BUILD)/$(1)-package $(call windows_zip,$(1))
	cmake --install $(BUILD)/$(1) --strip --prefix $(CURDIR)/$(BUILD)/$(1)-package/$(call windows_package,$(1)) >/dev/null
	cd $(BUILD)/$(1)-package && cmake -E tar cf $(CURDIR)/$(call windows_zip,$(1)) --format=zip $(call windows_package,$(1))
	@echo "made $(call windows_zip,$(1))"
endef

.PHONY: win32-zip win64-zip check-win32-zip check-win64-zip
win32-zip: win32
	$(call make_windows_zip,win32)
win64-zip: win64
	$(call make_windows_zip,win64)

# Unpacked elsewhere, each zip holds what it promises and its vekipc.exe runs from there,
# Ctrl-C included.
check-win32-zip: win32-zip
	scripts/wine-run.sh tools/check-windows-package.sh $(call windows_zip,win32) $(call windows_package,win32)
check-win64-zip: win64-zip
	scripts/wine-run.sh tools/check-windows-package.sh $(call windows_zip,win64) $(call windows_package,win64) \
	  --no-interrupt

CHECK_EXTRA += check-win32-zip check-win64-zip

# The static library on Windows: a parent project builds it with BUILD_SHARED_LIBS off and its
# hosts run under Wine without vekIPC.dll, talking to the DLL build's tool.
.PHONY: check-win32-static check-win64-static
check-win32-static: win32
	scripts/wine-run.sh tests/package/windows_static_test.sh $(CURDIR) $(CURDIR)/cmake/mingw-i686.cmake \
	  $(CURDIR)/$(BUILD)/win32-static $(CURDIR)/$(BUILD)/win32/tools/vekipc.exe
check-win64-static: win64
	scripts/wine-run.sh tests/package/windows_static_test.sh $(CURDIR) $(CURDIR)/cmake/mingw-x86_64.cmake \
	  $(CURDIR)/$(BUILD)/win64-static $(CURDIR)/$(BUILD)/win64/tools/vekipc.exe

CHECK_EXTRA += check-win32-static check-win64-static
