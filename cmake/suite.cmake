# preflight_config(TARGET BAKER_PATH SCRATCH_VOLUME IS_STANDIN [KEEPER PATH])
# Gives TARGET its own small configuration unit, preflight_config/TARGET.cpp: the baker's
# path, the scratch volume and the keeper's path are compiled in, so each copy of a
# program says what it was built for. configure_file writes the unit only when its text
# changes, so a new baker path compiles this one unit again and links TARGET, nothing
# more. KEEPER: the keeper the program runs; by default this build tree's, which TARGET
# then depends on.
function(preflight_config target baker_path scratch_volume is_standin)
  cmake_parse_arguments(arg "" "KEEPER" "" ${ARGN})
  set(PREFLIGHT_BAKER_PATH "${baker_path}")
  set(PREFLIGHT_SCRATCH_VOLUME "${scratch_volume}")
  if(is_standin)
    set(PREFLIGHT_BAKER_IS_STANDIN true)
  else()
    set(PREFLIGHT_BAKER_IS_STANDIN false)
  endif()
  if(arg_KEEPER)
    set(PREFLIGHT_KEEPER_PATH "${arg_KEEPER}")
  else()
    set(PREFLIGHT_KEEPER_PATH "${PREFLIGHT_BUILD_KEEPER}")
    add_dependencies(${target} ridgecast-preflight-keeper)
  endif()
  set(unit "${CMAKE_BINARY_DIR}/preflight_config/${target}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/src/preflight_config.cpp.in" "${unit}" @ONLY)
  target_sources(${target} PRIVATE "${unit}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
endfunction()

# preflight_static_cxx_runtime(TARGET)
# Links the C++ runtime (libstdc++, libgcc) into TARGET. Dynamically linked, the loader
# binds thousands of libstdc++'s symbols at every start before main: three quarters
# of the instructions of `--list` (bench/README.md), paid by every run. libc and Nettle
# stay shared. Not under a sanitizer, whose runtime is built against the shared one.
function(preflight_static_cxx_runtime target)
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# add_preflight_suite(TARGET BAKER_PATH SCRATCH_VOLUME [STANDIN] [KEEPER PATH])
# Builds one copy of the suite executable with its own compiled-in configuration,
# so the project's end-to-end tests can point a copy at a baker of their choosing.
# STANDIN: BAKER_PATH is this project's stand-in baker, which every report then says.
# KEEPER: as preflight_config.
function(add_preflight_suite target baker_path scratch_volume)
  cmake_parse_arguments(arg "STANDIN" "KEEPER" "" ${ARGN})
  add_executable(${target} "${PROJECT_SOURCE_DIR}/src/ridgecast_preflight.cpp")
  set(keeper "")
  if(arg_KEEPER)
    set(keeper KEEPER "${arg_KEEPER}")
  endif()
  preflight_config(${target} "${baker_path}" "${scratch_volume}" "${arg_STANDIN}" ${keeper})
  target_link_libraries(${target} PRIVATE preflight_support preflight_harness)
  preflight_static_cxx_runtime(${target})
endfunction()

# add_preflight_fixtures_tool(TARGET BAKER_PATH SCRATCH_VOLUME [STANDIN] [KEEPER PATH])
# One copy of the fixtures tool; it prints the command line with the baker its
# suite was built for, so each suite copy that is run by hand has a tool copy beside it.
function(add_preflight_fixtures_tool target baker_path scratch_volume)
  cmake_parse_arguments(arg "STANDIN" "KEEPER" "" ${ARGN})
  add_executable(${target} "${PROJECT_SOURCE_DIR}/src/ridgecast_preflight_fixtures.cpp")
  set(keeper "")
  if(arg_KEEPER)
    set(keeper KEEPER "${arg_KEEPER}")
  endif()
  preflight_config(${target} "${baker_path}" "${scratch_volume}" "${arg_STANDIN}" ${keeper})
  target_link_libraries(${target} PRIVATE preflight_support)
endfunction()

# add_preflight_test(NAME [LIBS lib...] [SOURCES extra.cpp...])
# One GoogleTest executable per file pair, NAME.cpp beside the code it tests. Each test
# takes well under 3 s in the normal build; 60 s leaves room for the sanitizer builds
# on a busy machine and still fails a deadlock fast.
function(add_preflight_test name)
  cmake_parse_arguments(arg "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${name}.cpp ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE preflight_support ${arg_LIBS} preflight_build_config GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/testing")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
endfunction()
