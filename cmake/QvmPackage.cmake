# The Windows command-line tool as a ZIP: modbus-test-cli-VERSION-win64.zip
# with modbus-test-cli.exe (no DLLs needed: the runtime is linked in), its
# README and the user guide with its pictures. Made by `cmake --build build-win --target package`.
install(FILES ${PROJECT_SOURCE_DIR}/tools/cli/README-windows.txt DESTINATION . RENAME README.txt
        COMPONENT cli)
install(FILES ${PROJECT_SOURCE_DIR}/doc/user-guide.md DESTINATION . COMPONENT cli)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/images DESTINATION . COMPONENT cli)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME modbus-test-cli)
set(CPACK_PACKAGE_VENDOR "Modbus test")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Modbus test command-line tool for Windows")
set(CPACK_PACKAGE_FILE_NAME modbus-test-cli-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES TRUE)  # no debug information in the shipped program
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL cli)
include(CPack)
