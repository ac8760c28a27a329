# A host whose own types have the library's short names (own_names_host.c): while the short names
# are on, its type is refused at compile time by the header's short-name lines; with
# VEKIPC_NO_SHORT_NAMES, or with vekIPC.hpp included first, it compiles and its type stays its
# own, which the library's functions refuse. vekIPC.hpp stops C++14 with its own message.
#   cmake -DC_COMPILER=... -DCXX_COMPILER=... -DSOURCE_DIR=... -P own_names_check.cmake
cmake_minimum_required(VERSION 3.20)

set(host ${SOURCE_DIR}/tests/own_names_host.c)
set(warnings -Wall -Wextra -Werror -pedantic)
set(c_line ${C_COMPILER} -std=c11 ${warnings} -x c)
set(cxx_line ${CXX_COMPILER} -std=c++17 ${warnings} -x c++)
# The refusal must come from the short names, not from anything else that fails.
set(at_short_names "vekIPC\\.h:[0-9]+")

set(problems "")
set(count 0)
# compile_case(WHAT EXPECT PATTERN LANGUAGE FLAGS...): EXPECT is "refused" (the output must match
# PATTERN) or "compiles".
function(compile_case what expect pattern language)
  execute_process(
    COMMAND ${${language}_line} -I${SOURCE_DIR}/include -fsyntax-only ${ARGN} ${host}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  math(EXPR next "${count} + 1")
  set(count ${next} PARENT_SCOPE)
  if(expect STREQUAL "compiles" AND NOT status EQUAL 0)
    set(problems "${problems}\n  ${what} does not compile:\n${output}" PARENT_SCOPE)
  elseif(expect STREQUAL "refused" AND status EQUAL 0)
    set(problems "${problems}\n  ${what} compiles" PARENT_SCOPE)
  elseif(expect STREQUAL "refused" AND NOT output MATCHES "${pattern}")
    set(problems "${problems}\n  ${what} is refused, but not where expected (${pattern}):\n${output}" PARENT_SCOPE)
  endif()
endfunction()

# A struct of each short name; in C++ also the enum PacketType and the wait handle's name.
set(c_types Channel SharePacket ShareMemory DisconnectNotice)
set(cxx_types ${c_types} ChannelWaitHandle PacketType)
foreach(language c cxx)
  foreach(type IN LISTS ${language}_types)
    set(kind -DHOST_TYPE=${type})
    if(type STREQUAL "PacketType")
      list(APPEND kind -DHOST_ENUM)
    endif()
    foreach(order "" -DHOST_TYPE_FIRST)
      set(what "${language} host's own ${type} ${order}")
      compile_case("${what}, short names on" refused "${at_short_names}" ${language} ${kind} ${order})
      compile_case("${what}, VEKIPC_NO_SHORT_NAMES" compiles "" ${language} ${kind} ${order} -DVEKIPC_NO_SHORT_NAMES)
    endforeach()
  endforeach()
  compile_case("${language} host handing its own Channel to ChannelSend" refused "ChannelSend" ${language}
    -DHOST_TYPE=Channel -DVEKIPC_NO_SHORT_NAMES -DHAND_OWN_TO_LIBRARY)
  compile_case("${language} host without types of its own" compiles "" ${language})
endforeach()

# vekIPC.hpp included first turns the short names off by itself.
foreach(type Channel PacketType)
  set(kind -DHOST_TYPE=${type})
  if(type STREQUAL "PacketType")
    list(APPEND kind -DHOST_ENUM)
  endif()
  compile_case("C++ host's own ${type} with vekIPC.hpp" compiles "" cxx ${kind} -DWITH_CPP_LAYER)
endforeach()
compile_case("vekIPC.hpp under C++14" refused "vekIPC.hpp needs C\\+\\+17" cxx -std=c++14 -DWITH_CPP_LAYER)

if(problems)
  message(FATAL_ERROR "Names that collide:${problems}")
endif()
message(STATUS "${count} hosts with types of their own compile or are refused as they should")
