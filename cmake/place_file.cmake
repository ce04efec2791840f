# Copies INPUT to OUTPUT when INPUT exists (and differs); does nothing otherwise. Runs at every build,
# so an optional file installed after configuration is still placed.
if(EXISTS "${INPUT}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${INPUT}" "${OUTPUT}" COMMAND_ERROR_IS_FATAL ANY)
endif()
