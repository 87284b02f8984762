# A small driver the kernel emulation tests load through the service manager.
jx_add_library(jx_fixture_testdrv NAME JxTestDrv.sys SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/helpers/testdrv/testdrv.cpp)
set_target_properties(jx_fixture_testdrv PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/testdrv)
target_compile_definitions(platform_tests PRIVATE JX_TESTDRV_PATH="${CMAKE_CURRENT_BINARY_DIR}/testdrv/JxTestDrv.sys")
add_dependencies(platform_tests jx_fixture_testdrv)
