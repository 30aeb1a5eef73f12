# What `cmake --install` puts under a prefix and what the release archive holds: the two programs
# and their documentation, nothing else (no test, benchmark or library).
include(GNUInstallDirs)

if(WIN32)
  # A Windows user unpacks one folder with the programs and the README side by side.
  set(treelist_bindir .)
  set(treelist_docdir .)
else()
  set(treelist_bindir ${CMAKE_INSTALL_BINDIR})
  set(treelist_docdir ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/doc/treelist.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(TARGETS treelist noop RUNTIME DESTINATION ${treelist_bindir})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${treelist_docdir})

# `cmake --build <dir> --target package`: treelist-<version>-win32.zip on Windows, a tarball
# elsewhere. The version is project()'s.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lists a directory tree, one record per line")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER ${CMAKE_SYSTEM_NAME} CPACK_SYSTEM_NAME)
endif()
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
