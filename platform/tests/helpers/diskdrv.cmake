# A disk and CD driver over in-memory bytes that the FUSE bridge tests load through the service manager.
jx_add_library(jx_fixture_diskdrv NAME JxDiskDrv.sys SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/helpers/diskdrv/diskdrv.cpp)
set_target_properties(jx_fixture_diskdrv PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/diskdrv)
target_compile_definitions(platform_tests PRIVATE JX_DISKDRV_PATH="${CMAKE_CURRENT_BINARY_DIR}/diskdrv/JxDiskDrv.sys")
add_dependencies(platform_tests jx_fixture_diskdrv)
