# Makes the release archive with the build's CPack configuration into a folder of its own and
# unpacks it there, as a user would: cmake -DCPACK=... -DCONFIG=<CPackConfig.cmake> -DOUT=<folder>
# -DARCHIVE=<expected file name> -P make_package.cmake. Fails when CPack fails or names the archive
# otherwise. The folder is emptied first, so nothing left from an earlier run can pass for the package.
foreach(name CPACK CONFIG OUT ARCHIVE)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "make_package.cmake: -D${name}=... is missing")
  endif()
endforeach()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/unpacked)
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${status}")
endif()

file(GLOB made RELATIVE ${OUT} ${OUT}/*.zip ${OUT}/*.tar.gz)
if(NOT made STREQUAL ARCHIVE)
  message(FATAL_ERROR "expected ${ARCHIVE} only, cpack made: ${made}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${OUT}/${ARCHIVE} WORKING_DIRECTORY ${OUT}/unpacked
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ARCHIVE}: ${status}")
endif()
