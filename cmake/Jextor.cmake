# Helpers shared by every area's CMakeLists.

# A library of the system under its Windows file name, in the install tree.
#   jx_add_library(JXModule NAME JXModule.dll [DIR Frame] SOURCES ...)
#   EXPORTS names a linker version script listing exactly the library's entry points.
function(jx_add_library target)
  cmake_parse_arguments(A "" "NAME;DIR;EXPORTS" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  set(outdir ${JX_DIST_DIR})
  set(rpath "$ORIGIN")
  if(A_DIR)
    set(outdir ${JX_DIST_DIR}/${A_DIR})
    set(rpath "$ORIGIN:$ORIGIN/..")
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${A_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${outdir}
    BUILD_RPATH "${rpath}" INSTALL_RPATH "${rpath}")
  target_link_libraries(${target} PRIVATE jxplatform)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  if(A_EXPORTS)
    target_link_options(${target} PRIVATE -Wl,--version-script=${A_EXPORTS})
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${A_EXPORTS})
  endif()
endfunction()

# A program of the system (Windows name without ".exe") in the install tree.
function(jx_add_program target)
  cmake_parse_arguments(A "" "NAME" "SOURCES" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${A_NAME}
    RUNTIME_OUTPUT_DIRECTORY ${JX_DIST_DIR}
    BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  target_link_libraries(${target} PRIVATE jxplatform)
endfunction()

# Embeds files as resources of a library or program, found by FindResourceW.
# Types and names are integers 1..65535 (or "#123") or strings (stored upper-cased, as Windows
# compares them). One call per target: every resource of it goes in that call.
#   jx_embed_resources(target RESOURCES <type> <name> <file> [<type> <name> <file> ...])
# Writes the non-allocated ELF section .jxres (layout in platform/src/win/process/resource.cpp).
function(jx_embed_resources target)
  cmake_parse_arguments(A "" "" "RESOURCES;DEPENDS" ${ARGN})
  get_target_property(done ${target} JX_RESOURCES_EMBEDDED)
  if(done)
    message(FATAL_ERROR "jx_embed_resources: ${target} already has resources; list them all in one call")
  endif()
  set_target_properties(${target} PROPERTIES JX_RESOURCES_EMBEDDED ON)
  list(LENGTH A_RESOURCES n)
  math(EXPR count "${n} / 3")
  math(EXPR rem "${n} % 3")
  if(NOT rem EQUAL 0 OR count EQUAL 0)
    message(FATAL_ERROR "jx_embed_resources: RESOURCES takes triples of type, name, file")
  endif()
  # Plain assembly (.s, not preprocessed); local labels keep the symbol table clean.
  set(asm ".section .jxres,\"\",@progbits\n.balign 16\n.Ljxres_start:\n")
  string(APPEND asm ".long 0x5352584A, ${count}\n")
  set(strings "")
  set(datas "")
  set(files "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    math(EXPR ti "${i} * 3")
    math(EXPR ni "${i} * 3 + 1")
    math(EXPR fi "${i} * 3 + 2")
    list(GET A_RESOURCES ${ti} type)
    list(GET A_RESOURCES ${ni} name)
    list(GET A_RESOURCES ${fi} file)
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND files "${file}")
    foreach(kind type name)
      set(v "${${kind}}")
      if(v MATCHES "^#?([0-9]+)$")
        set(id "${CMAKE_MATCH_1}")
        if(id LESS 1 OR id GREATER 65535)
          message(FATAL_ERROR "jx_embed_resources: resource ${kind} ${v} is not in 1..65535")
        endif()
        string(APPEND asm ".long ${id}, 0\n")
      elseif(v STREQUAL "")
        message(FATAL_ERROR "jx_embed_resources: empty resource ${kind}")
      else()
        string(TOUPPER "${v}" v)
        string(REPLACE "\\" "\\\\" v "${v}")
        string(REPLACE "\"" "\\\"" v "${v}")
        string(APPEND asm ".long 0, .Ljxres_${kind}_${i} - .Ljxres_start\n")
        string(APPEND strings ".Ljxres_${kind}_${i}: .asciz \"${v}\"\n")
      endif()
    endforeach()
    string(APPEND asm ".long .Ljxres_data_${i} - .Ljxres_start, .Ljxres_end_${i} - .Ljxres_data_${i}\n")
    string(REPLACE "\\" "\\\\" qfile "${file}")
    string(REPLACE "\"" "\\\"" qfile "${qfile}")
    string(APPEND datas ".balign 16\n.Ljxres_data_${i}: .incbin \"${qfile}\"\n.Ljxres_end_${i}:\n")
  endforeach()
  string(APPEND asm "${strings}${datas}")
  # Without this note the linker marks the whole library as needing an executable stack.
  string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
  # Written verbatim (file(CONFIGURE) would expand @...@ and ${...} in names and paths), and
  # only when changed so the object is not rebuilt at every configure.
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.s)
  file(WRITE ${out}.tmp "${asm}")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.tmp)
  set_source_files_properties(${out} PROPERTIES LANGUAGE ASM OBJECT_DEPENDS "${files}")
  target_sources(${target} PRIVATE ${out})
  if(A_DEPENDS)
    add_dependencies(${target} ${A_DEPENDS})
  endif()
endfunction()

# The tests' python3 is Debian's interpreter, which the setup script gives the packages the tests
# import. The first python3 on PATH may be a version manager's shim, a shell script that costs
# more CPU than most scripts it starts, and the tests start python3 hundreds of times.
set(JX_TEST_PYTHON /usr/bin/python3 CACHE FILEPATH "The Python interpreter the tests run")
set(JX_TEST_PATH_DIR ${CMAKE_BINARY_DIR}/test-path)
file(MAKE_DIRECTORY ${JX_TEST_PATH_DIR})
file(CREATE_LINK ${JX_TEST_PYTHON} ${JX_TEST_PATH_DIR}/python3 SYMBOLIC)
set(JX_TEST_PATH_MODIFICATION "PATH=path_list_prepend:${JX_TEST_PATH_DIR}")
# The caller's shell changes no result: the variables the programs read start unset in the tests
# that are scripts (the test main of GoogleTest binaries unsets them all by prefix).
set(JX_TEST_ENV_MODIFICATION "${JX_TEST_PATH_MODIFICATION}")
foreach(name JEXTOR_DRIVES_ROOT JEXTOR_UI_SCRIPT JEXTOR_UI_LOG JEXTOR_UI_SHOTS JEXTOR_ADMIN JEXTOR_ACP
    JEXTOR_OEMCP JEXTOR_OPTICAL JEXTOR_SYSFS JEXTOR_TOKEN_SLOTS JEXTOR_CMDLINE QUORVEL3_INDEXPATH
    QUZ_SFX_SELF QUZ_SFX_READY_FD DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_DESKTOP_DIR XDG_DOCUMENTS_DIR)
  list(APPEND JX_TEST_ENV_MODIFICATION "${name}=unset:")
endforeach()

# Tests not made by jx_add_test find that python3 first too, and start without the caller's
# variables above.
#   jx_test_path(KrnlUI.EndToEnd ...)
function(jx_test_path)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION "${JX_TEST_ENV_MODIFICATION}")
endfunction()

# The whole binary run once in one process (CTest label "whole"; the sanitizer suite runs it, the
# plain suite the per-test runs): state that one test leaves for the next shows there.
#   jx_add_whole_test(platform_tests [TIMEOUT seconds])
function(jx_add_whole_test target)
  cmake_parse_arguments(A "" "TIMEOUT" "" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 3600)
  endif()
  add_test(NAME ${target}.Whole COMMAND ${target})
  # The longest tests of a suite: started first, so no core idles at the end while one runs alone
  # (a fresh checkout has no measured costs to order by).
  set_tests_properties(${target}.Whole PROPERTIES LABELS whole TIMEOUT ${A_TIMEOUT} COST 10000)
  jx_test_path(${target}.Whole)
endfunction()

# A GoogleTest executable; every test runs in its own process with private HOME and XDG folders
# and TZ=UTC (set by the test main); WHOLE also runs the binary as a whole (for binaries that
# pass so).
#   jx_add_test(platform_tests SOURCES ... [LIBS ...] [WHOLE])
function(jx_add_test target)
  cmake_parse_arguments(A "WHOLE" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE jxtest_main jxplatform ${A_LIBS})
  target_precompile_headers(${target} REUSE_FROM jxtest_pch)
  # PIC like the precompiled header: Qt's flags make half the test programs PIC anyway.
  target_compile_options(${target} PRIVATE -fPIC)
  # GCC 12 loses the system-header mark of headers it reads from a precompiled header, so its
  # known false bounds warnings inside std::string show; the sanitizer suite checks bounds.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds
    -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict>)
  set_target_properties(${target} PROPERTIES BUILD_RPATH "${JX_DIST_DIR}")
  # Test code itself needs no optimising (the code under test is in the libraries): -O0 costs a
  # fifth (GCC) to a third (clang) less to compile than -O1. The precompiled header is made so.
  target_compile_options(${target} PRIVATE -O0)
  # Label "each": the per-test runs of a binary that also runs whole. The plain suite runs each
  # test alone, the sanitizer suite such binaries whole: every test runs both ways, once each.
  set(labels "")
  if(A_WHOLE)
    set(labels LABELS each)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 ${labels} ENVIRONMENT_MODIFICATION "${JX_TEST_PATH_MODIFICATION}")
  if(A_WHOLE)
    jx_add_whole_test(${target})
  endif()
endfunction()

# A libFuzzer target and its regression corpus (the folder regress/ beside it). Every build
# replays the corpus as a plain test; the sanitize preset (JX_FUZZ) also builds the target.
#   jx_add_fuzz_target(rar_walk_fuzz SOURCES ... [LIBS ...] [INCLUDES ...])
function(jx_add_fuzz_target target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(JX_FUZZ)
    add_executable(${target} ${A_SOURCES})
    target_include_directories(${target} PRIVATE ${A_INCLUDES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE ${A_LIBS})
    set_target_properties(${target} PROPERTIES BUILD_RPATH "${JX_DIST_DIR}")
  endif()
  jx_add_test(${target}_replay SOURCES ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay.cpp LIBS ${A_LIBS})
  target_include_directories(${target}_replay PRIVATE ${A_INCLUDES})
  target_compile_definitions(${target}_replay PRIVATE JX_FUZZ_REGRESS="${CMAKE_CURRENT_SOURCE_DIR}/regress")
endfunction()
