# The virtual-disk read benchmark (not a test): bench/vdisk_bench.sh builds the images and
# compares this program's times with `qemu-img bench` on the same images.
add_executable(vdisk_bench ${CMAKE_CURRENT_LIST_DIR}/vdisk_bench.cpp)
set_target_properties(vdisk_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(vdisk_bench PRIVATE jxplatform)
target_include_directories(vdisk_bench PRIVATE ${CMAKE_SOURCE_DIR}/include)
add_dependencies(vdisk_bench JXModule)
