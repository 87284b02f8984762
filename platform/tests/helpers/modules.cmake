# Libraries and a program that the module, resource and environment tests load or start.
# SelfLookup.dll sits next to platform_tests (the executable's folder, first in the search
# order); the others are in modfixture/.
set(JX_MODFIXTURE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/helpers/modfixture)
set(JX_MODFIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/modfixture)
file(MAKE_DIRECTORY ${JX_MODFIXTURE_DIR})
configure_file(${JX_MODFIXTURE_SRC}/text.txt ${JX_MODFIXTURE_DIR}/text.txt COPYONLY)
configure_file(${JX_MODFIXTURE_SRC}/selflookup.cpp ${JX_MODFIXTURE_DIR}/selflookup.cpp COPYONLY)
file(WRITE ${JX_MODFIXTURE_DIR}/empty.bin "")

jx_add_library(jx_fixture_marker NAME Marker.dll SOURCES ${JX_MODFIXTURE_SRC}/marker.cpp)
set_target_properties(jx_fixture_marker PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${JX_MODFIXTURE_DIR})

jx_add_library(jx_fixture_unresolved NAME Unresolved.dll SOURCES ${JX_MODFIXTURE_SRC}/unresolved.cpp)
set_target_properties(jx_fixture_unresolved PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${JX_MODFIXTURE_DIR})
target_link_options(jx_fixture_unresolved PRIVATE -Wl,-z,undefs)

jx_add_library(jx_fixture_selflookup NAME SelfLookup.dll SOURCES ${JX_MODFIXTURE_SRC}/selflookup.cpp)
set_target_properties(jx_fixture_selflookup PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
# A real binary (Marker.dll), texts, and an empty file; ids and strings for types and names.
jx_embed_resources(jx_fixture_selflookup
  RESOURCES
    10 101 ${JX_MODFIXTURE_DIR}/Marker.dll
    BINARY 102 ${JX_MODFIXTURE_DIR}/text.txt
    Binary Readme ${JX_MODFIXTURE_DIR}/selflookup.cpp
    10 "#7" ${JX_MODFIXTURE_DIR}/empty.bin
  DEPENDS jx_fixture_marker)

add_executable(jx_fixture_resprobe ${JX_MODFIXTURE_SRC}/resprobe.cpp)
target_link_libraries(jx_fixture_resprobe PRIVATE jxplatform)
set_target_properties(jx_fixture_resprobe PROPERTIES OUTPUT_NAME resprobe RUNTIME_OUTPUT_DIRECTORY ${JX_MODFIXTURE_DIR})
jx_embed_resources(jx_fixture_resprobe RESOURCES 10 1 ${JX_MODFIXTURE_DIR}/text.txt Text Probe ${JX_MODFIXTURE_DIR}/text.txt)

add_dependencies(platform_tests jx_fixture_marker jx_fixture_unresolved jx_fixture_selflookup jx_fixture_resprobe)
