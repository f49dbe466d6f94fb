# The Windows programs as a ZIP, modbus-test-VERSION-win64.zip: the window
# modbus-test.exe and the command-line tool modbus-test-cli.exe (no DLLs
# needed: the runtime is linked in), the README for Windows users and the
# user guide with its pictures. Made by `cmake --build build-win --target package`.
#
# With makensis (Debian package nsis) also the installer
# modbus-test-VERSION-win64-setup.exe: the same files, for the current user
# or for all users, with a Start menu entry and an uninstaller (target
# `installer`, part of the build).
set(QVM_WINDOWS_DOCS ${PROJECT_SOURCE_DIR}/tools/cli/README-windows.txt ${PROJECT_SOURCE_DIR}/doc/user-guide.md)
install(FILES ${PROJECT_SOURCE_DIR}/tools/cli/README-windows.txt DESTINATION . RENAME README.txt
        COMPONENT cli)
install(FILES ${PROJECT_SOURCE_DIR}/doc/user-guide.md DESTINATION . COMPONENT cli)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/images DESTINATION . COMPONENT cli)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME modbus-test)
set(CPACK_PACKAGE_VENDOR "Modbus test")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Modbus test window and command-line tool for Windows")
set(CPACK_PACKAGE_FILE_NAME modbus-test-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES TRUE)  # no debug information in the shipped programs
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL cli window)
include(CPack)

find_program(QVM_MAKENSIS makensis)
if(QVM_MAKENSIS)
  set(stage ${CMAKE_BINARY_DIR}/installer)
  set(QVM_INSTALLER ${CMAKE_BINARY_DIR}/modbus-test-${PROJECT_VERSION}-win64-setup.exe)
  add_custom_command(OUTPUT ${QVM_INSTALLER}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/images
    COMMAND ${CMAKE_STRIP} -o ${stage}/modbus-test.exe $<TARGET_FILE:modbus-test>
    COMMAND ${CMAKE_STRIP} -o ${stage}/modbus-test-cli.exe $<TARGET_FILE:modbus-test-cli>
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/tools/cli/README-windows.txt ${stage}/README.txt
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/user-guide.md ${stage}/
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/doc/images ${stage}/images
    COMMAND ${QVM_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${stage} -DOUTFILE=${QVM_INSTALLER}
            ${PROJECT_SOURCE_DIR}/packaging/windows/modbus-test.nsi
    # A program to run (under wine too), not a data file.
    COMMAND chmod +x ${QVM_INSTALLER}
    DEPENDS modbus-test modbus-test-cli ${PROJECT_SOURCE_DIR}/packaging/windows/modbus-test.nsi ${QVM_WINDOWS_DOCS}
    COMMENT "Windows installer ${QVM_INSTALLER}"
    VERBATIM)
  add_custom_target(installer ALL DEPENDS ${QVM_INSTALLER})
else()
  message(STATUS "The Windows installer is not made: it needs makensis (Debian: apt-get install nsis)")
endif()
