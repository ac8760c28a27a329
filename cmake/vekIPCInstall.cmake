# Installation, included by CMakeLists.txt when VEKIPC_INSTALL is on: the headers (in include/
# and in include/vekIPC/), the library (with its soname on Linux), the tool and its man pages, a
# CMake package giving vekIPC::vekIPC, a pkg-config file, the docs, the licence and the
# examples' sources. Every path is relative to the
# prefix, so that `cmake --install --prefix` and an unpacked zip work wherever they land.
include(CMakePackageConfigHelpers)
set(VEKIPC_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vekIPC)

install(TARGETS vekIPC EXPORT vekIPCTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
set(VEKIPC_HEADERS ${PROJECT_SOURCE_DIR}/include/vekIPC.h ${PROJECT_SOURCE_DIR}/include/vekIPC.hpp)
install(FILES ${VEKIPC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${VEKIPC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vekIPC)
file(GLOB VEKIPC_EXAMPLE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.c ${PROJECT_SOURCE_DIR}/examples/*.cpp
  ${PROJECT_SOURCE_DIR}/examples/*.py)
install(FILES ${VEKIPC_EXAMPLE_SOURCES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/api.md ${PROJECT_SOURCE_DIR}/docs/architecture.md
  ${PROJECT_SOURCE_DIR}/docs/reliability.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(WIN32 AND VEKIPC_SHARED)
  # What a Windows user needs beside the DLL: the export list, and an import library that an
  # MSVC-style linker takes, made from that list. GNU dlltool's 32-bit import objects carry no
  # SEH-safe mark, so lld-link refuses them without /safeseh:no, as it refuses the .dll.a;
  # LLVM's dlltool (the dlltool of the LLVM MinGW chain) writes the short import format that
  # lib.exe writes.
  find_program(VEKIPC_IMPORT_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
  if(NOT VEKIPC_IMPORT_DLLTOOL)
    set(VEKIPC_IMPORT_DLLTOOL ${CMAKE_DLLTOOL})
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(VEKIPC_DLLTOOL_MACHINE i386)
  else()
    set(VEKIPC_DLLTOOL_MACHINE i386:x86-64)
  endif()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/vekIPC.lib
    COMMAND ${VEKIPC_IMPORT_DLLTOOL} -m ${VEKIPC_DLLTOOL_MACHINE} -d ${PROJECT_SOURCE_DIR}/src/exports/vekIPC.def
            -D vekIPC.dll -l ${PROJECT_BINARY_DIR}/vekIPC.lib
    DEPENDS ${PROJECT_SOURCE_DIR}/src/exports/vekIPC.def
    COMMENT "Making the MSVC import library vekIPC.lib")
  add_custom_target(vekipc_msvc_import_library ALL DEPENDS ${PROJECT_BINARY_DIR}/vekIPC.lib)
  install(FILES ${PROJECT_BINARY_DIR}/vekIPC.lib ${PROJECT_SOURCE_DIR}/src/exports/vekIPC.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(WIN32)
  # The zip's README and LICENSE at its top.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/windows-package.txt DESTINATION . RENAME README.txt)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
if(TARGET vekipc)
  # The installed tool finds the installed library beside its own folder.
  if(NOT WIN32)
    set_target_properties(vekipc PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS vekipc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET vekipc_man_pages)
    install(DIRECTORY ${PROJECT_BINARY_DIR}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()
if(TARGET vekipc-bridge)
  set_target_properties(vekipc-bridge PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS vekipc-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/bridge.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

install(EXPORT vekIPCTargets NAMESPACE vekIPC:: DESTINATION ${VEKIPC_CMAKE_PACKAGE_DIR})
# A static library's hosts link the thread library too, which the package then has to find.
if(NOT VEKIPC_SHARED AND NOT WIN32)
  set(VEKIPC_PACKAGE_DEPENDENCIES "include(CMakeFindDependencyMacro)\nfind_dependency(Threads)")
else()
  set(VEKIPC_PACKAGE_DEPENDENCIES "")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vekIPCConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/vekIPCConfig.cmake INSTALL_DESTINATION ${VEKIPC_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/vekIPCConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/vekIPCConfig.cmake ${PROJECT_BINARY_DIR}/package/vekIPCConfigVersion.cmake
  DESTINATION ${VEKIPC_CMAKE_PACKAGE_DIR})

# pkg-config finds the prefix from where the file lies (pcfiledir) rather than from where the
# build thought it would be installed. A static library says what its hosts link besides.
file(RELATIVE_PATH VEKIPC_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VEKIPC_PC_PREFIX "${VEKIPC_PC_PREFIX}")
if(VEKIPC_SHARED)
  set(VEKIPC_PC_CFLAGS "")
  set(VEKIPC_PC_LIBS_PRIVATE "")
elseif(WIN32)
  set(VEKIPC_PC_CFLAGS " -DVEKIPC_STATIC")
  set(VEKIPC_PC_LIBS_PRIVATE "Libs.private: -lstdc++")
else()
  set(VEKIPC_PC_CFLAGS " -DVEKIPC_STATIC")
  set(VEKIPC_PC_LIBS_PRIVATE "Libs.private: -lstdc++ -pthread")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vekIPC.pc.in ${PROJECT_BINARY_DIR}/package/vekIPC.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/vekIPC.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
