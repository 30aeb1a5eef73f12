# Installs the build under an empty prefix and checks the result as a user of the prefix would see
# it: exactly the two programs, the man page and the README, each byte for byte as built, and the
# installed programs working from there.
# cmake -DBUILD=<build folder> -DPREFIX=<folder> -DTREELIST=... -DNOOP=... -DMANPAGE=... -DREADME=...
#       -P check_install.cmake
foreach(name BUILD PREFIX TREELIST NOOP MANPAGE README)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "check_install.cmake: -D${name}=... is missing")
  endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE status
                OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

set(failures "")
set(expected bin/noop bin/treelist share/doc/treelist/README.md share/man/man1/treelist.1)
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  string(APPEND failures "installed files: ${installed}\n  expected: ${expected}\n")
endif()

foreach(pair "bin/treelist=${TREELIST}" "bin/noop=${NOOP}" "share/man/man1/treelist.1=${MANPAGE}"
             "share/doc/treelist/README.md=${README}")
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} file)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${pair}" ${at} -1 source)
  if(EXISTS ${PREFIX}/${file})
    file(SHA256 ${PREFIX}/${file} got)
    file(SHA256 ${source} want)
    if(NOT got STREQUAL want)
      string(APPEND failures "${file} differs from ${source}\n")
    endif()
  endif()
endforeach()

# The installed programs run from the prefix: noop silently, treelist listing the doc folder.
execute_process(COMMAND ${PREFIX}/bin/noop RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "0" OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  string(APPEND failures "bin/noop: status ${status}, output '${out}', errors '${err}'\n")
endif()

set(readme ${PREFIX}/share/doc/treelist/README.md)
if(EXISTS ${readme})
  file(SIZE ${readme} size)
  file(TIMESTAMP ${readme} stamp "%d/%m/%Y %H:%M:%S" UTC)
  set(listing "d \"${PREFIX}/share/doc/treelist/\"\nf \"${readme}\" ${size}  ${stamp}\n")
  execute_process(COMMAND ${PREFIX}/bin/treelist ${PREFIX}/share/doc RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status STREQUAL "0" OR NOT out STREQUAL listing OR NOT err STREQUAL "")
    string(APPEND failures "bin/treelist: status ${status}, errors '${err}', output\n${out}expected\n${listing}")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
