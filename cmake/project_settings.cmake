# What every build of the project's sources shares, the main build's and the fuzzers' alike: the
# language level, the warnings of the project's own targets, and on POSIX the 64-bit file types.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# Warnings as errors is for CI (scripts/test turns it on), so that a newer compiler's new warning
# cannot break a plain build, while CI fails on any warning.
option(TREELIST_WERROR "Treat warnings in the project's own code and tests as errors" OFF)

# Warnings for the project's own targets, its tests included.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
                                                  $<$<BOOL:${TREELIST_WERROR}>:-Werror>)

if(NOT WIN32)
  # Sizes, offsets, inode numbers and times in 64 bits on 32-bit systems too (glibc 2.34 and later
  # for the times); for every target alike, tests included, since they share these types.
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()
