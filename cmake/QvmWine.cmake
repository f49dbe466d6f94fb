# Running the Windows build's tests on Linux under wine.
#
# Every Windows test program runs through ${CMAKE_BINARY_DIR}/wine/run, which
# points wine at a prefix of its own under the build folder (never the user's
# ~/.wine) and keeps it quiet. The fixture "wine_prefix" makes that prefix
# before the first test (once per build folder: about 20 s) and keeps one
# wine server up for the whole run, so each program starts in a fraction of a
# second; its cleanup stops the server and whatever is left in the prefix.
find_program(QVM_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(QVM_WINE NAMES wine64 wine)
find_program(QVM_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(QVM_WINESERVER NAMES wineserver64 wineserver)
if(NOT QVM_WINE OR NOT QVM_WINESERVER)
  message(FATAL_ERROR "wine not found (Debian: apt-get install wine): it runs the Windows tests")
endif()

set(QVM_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine/prefix)
set(QVM_WINE_RUN ${CMAKE_BINARY_DIR}/wine/run)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${QVM_WINE_RUN}
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE
               @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QVM_WINE_RUN})

add_test(NAME wine_prefix_setup COMMAND ${QVM_WINE_RUN} --setup)
add_test(NAME wine_prefix_cleanup COMMAND ${QVM_WINE_RUN} --stop)
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 60)

# GoogleTest from the sources Debian ships (package googletest), built with
# the cross compiler; nothing is downloaded.
if(NOT TARGET GTest::gtest)
  set(QVM_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
  if(NOT EXISTS ${QVM_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${QVM_GOOGLETEST_SOURCE} (Debian: apt-get install googletest)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QVM_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
