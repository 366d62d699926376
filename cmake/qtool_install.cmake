# What `cmake --install` puts where, and the packages cpack makes of it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The dependency-file option of the tool: the package's functions pass -depfile only when
# the installed tool has it.
set(QTOOL_HAS_DEPFILE TRUE)

set(QTOOL_PACKAGE_DIR lib/cmake/qtool)

if(WIN32)
  # A zip a person unpacks anywhere: the program and its papers side by side.
  install(TARGETS qtool RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  install(FILES cmake/windows_licences.txt DESTINATION . RENAME LICENCES.txt)
else()
  install(TARGETS qtool EXPORT qtool_targets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(TARGET qtool_man_page)
    install(FILES ${PROJECT_BINARY_DIR}/tool/qtool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  install(EXPORT qtool_targets NAMESPACE qtool:: FILE qtoolTargets.cmake DESTINATION ${QTOOL_PACKAGE_DIR})
  configure_package_config_file(cmake/qtoolConfig.cmake.in ${PROJECT_BINARY_DIR}/qtoolConfig.cmake
                                INSTALL_DESTINATION ${QTOOL_PACKAGE_DIR})
  # A program, not a library: any build of the same major version serves, whatever the
  # caller's pointer size.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/qtoolConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  install(FILES ${PROJECT_BINARY_DIR}/qtoolConfig.cmake ${PROJECT_BINARY_DIR}/qtoolConfigVersion.cmake
                cmake/qtoolFunctions.cmake
          DESTINATION ${QTOOL_PACKAGE_DIR})
endif()

set(CPACK_PACKAGE_NAME qtool)
set(CPACK_PACKAGE_VENDOR "the qtool developers")
set(CPACK_PACKAGE_CONTACT "the qtool developers <qtool@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "console tool of a game's content pipeline: packfiles, asm files, asset streaming data")
set(CPACK_PACKAGE_DESCRIPTION
    "qtool packs crunched files into packfiles, unpacks and checks packfiles of every layout, merges streaming descriptions (asm files) and assembles the streaming data of game assets.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  # The libraries it links (the C library, zlib, ISA-L where built with it) found by
  # dpkg-shlibdeps from the program.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(QTOOL_LZX)
    # Loaded when an LZX stream is first used, so not a link dependency.
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS libwim15)
  endif()
endif()
include(CPack)
