# The Windows package: vekIPC.dll, its import library, the header and vekipc.exe in one zip,
# laid out as `cmake --install` lays them (bin/, lib/, include/), with the CMake package, the
# pkg-config file and the example's source beside them.
VEKIPC_VERSION := $(shell sed -n 's/^project.vekIPC VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
WIN32_PACKAGE := vekIPC-$(VEKIPC_VERSION)-win32
WIN32_ZIP := $(BUILD)/$(WIN32_PACKAGE).zip

.PHONY: win32-zip check-win32-zip
win32-zip: win32
	rm -rf $(BUILD)/win32-package $(WIN32_ZIP)
	cmake --install $(BUILD)/win32 --strip --prefix $(CURDIR)/$(BUILD)/win32-package/$(WIN32_PACKAGE) >/dev/null
	cd $(BUILD)/win32-package && cmake -E tar cf $(CURDIR)/$(WIN32_ZIP) --format=zip $(WIN32_PACKAGE)
	@echo "made $(WIN32_ZIP)"

# Unpacked elsewhere, the zip holds what it promises and its vekipc.exe runs from there, Ctrl-C
# included.
check-win32-zip: win32-zip
	scripts/wine-run.sh tools/check-win32-package.sh $(WIN32_ZIP) $(WIN32_PACKAGE)

CHECK_EXTRA += check-win32-zip
