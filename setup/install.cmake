# The install tree: build/dist as PREFIX/lib/jextor, with uninstall.sh. RUNPATHs that name the
# build folder are cut back to the libraries' own ones, so nothing installed reaches into the
# checkout.
# The version the uninstall hands to its steps (the main program's string 102).
set(JX_PRODUCT_VERSION 1.0.0)
configure_file(${CMAKE_CURRENT_LIST_DIR}/uninstall.sh.in ${JX_DIST_DIR}/uninstall.sh @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Temporary files are left out: a program started from the build folder makes them there and
# deletes them again (the driver file is extracted beside JXCommon.dll), so one can vanish between
# the listing and the copy, and one left by a killed program belongs to no installation.
install(DIRECTORY ${JX_DIST_DIR}/ DESTINATION lib/jextor USE_SOURCE_PERMISSIONS PATTERN "*.tmp" EXCLUDE)
# A sanitizer build (clang) also keeps the run path of the sanitizer's runtime.
install(CODE "set(jx_kept_rpath \"${JX_ASAN_RUNTIME_DIR}\")")
install(CODE [=[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/jextor")
  file(GLOB_RECURSE installed LIST_DIRECTORIES false "${root}/*")
  foreach(f IN LISTS installed)
    if(IS_SYMLINK "${f}")
      continue()
    endif()
    file(READ "${f}" head LIMIT 4 HEX)
    if(NOT head STREQUAL "7f454c46")
      continue()
    endif()
    execute_process(COMMAND readelf -d "${f}" OUTPUT_VARIABLE dyn ERROR_QUIET)
    if(dyn MATCHES "Library (runpath|rpath): \\[([^]]*)\\]")
      set(old "${CMAKE_MATCH_2}")
      string(REPLACE ":" ";" parts "${old}")
      set(kept "")
      foreach(p IN LISTS parts)
        if(p MATCHES "^\\$ORIGIN" OR (jx_kept_rpath AND p STREQUAL jx_kept_rpath))
          list(APPEND kept "${p}")
        endif()
      endforeach()
      list(JOIN kept ":" new)
      if(NOT new STREQUAL old)
        file(RPATH_SET FILE "${f}" NEW_RPATH "${new}")
      endif()
    endif()
  endforeach()
]=])
