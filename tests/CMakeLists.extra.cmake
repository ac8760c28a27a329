# The unload suite loads the built library itself at run time, as a host would.
if(TARGET unload_test)
  target_compile_definitions(unload_test PRIVATE VEKIPC_MODULE_PATH="$<TARGET_FILE:vekIPC>")
  add_dependencies(unload_test vekIPC)
  if(NOT WIN32)
    target_link_libraries(unload_test PRIVATE ${CMAKE_DL_LIBS})
  endif()
endif()
