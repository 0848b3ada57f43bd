# preflight_config(TARGET BAKER_PATH SCRATCH_VOLUME IS_STANDIN)
# Gives TARGET its own small configuration unit, preflight_config/TARGET.cpp: the baker's
# path and the scratch volume are compiled in, so each copy of a program says what it
# was built for. configure_file writes the unit only when its text changes, so a new
# baker path compiles this one unit again and links TARGET, nothing more.
function(preflight_config target baker_path scratch_volume is_standin)
  set(PREFLIGHT_BAKER_PATH "${baker_path}")
  set(PREFLIGHT_SCRATCH_VOLUME "${scratch_volume}")
  if(is_standin)
    set(PREFLIGHT_BAKER_IS_STANDIN true)
  else()
    set(PREFLIGHT_BAKER_IS_STANDIN false)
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

# add_preflight_suite(TARGET BAKER_PATH SCRATCH_VOLUME [STANDIN])
# Builds one copy of the suite executable with its own compiled-in configuration,
# so the project's end-to-end tests can point a copy at a baker of their choosing.
# STANDIN: BAKER_PATH is this project's stand-in baker, which every report then says.
function(add_preflight_suite target baker_path scratch_volume)
  cmake_parse_arguments(arg "STANDIN" "" "" ${ARGN})
  add_executable(${target} "${PROJECT_SOURCE_DIR}/src/ridgecast_preflight.cpp")
  preflight_config(${target} "${baker_path}" "${scratch_volume}" ${arg_STANDIN})
  target_link_libraries(${target} PRIVATE preflight_support preflight_harness)
  preflight_static_cxx_runtime(${target})
endfunction()

# add_preflight_fixtures_tool(TARGET BAKER_PATH SCRATCH_VOLUME [STANDIN])
# One copy of the fixtures tool; it prints the command line with the baker its
# suite was built for, so each suite copy that is run by hand has a tool copy beside it.
function(add_preflight_fixtures_tool target baker_path scratch_volume)
  cmake_parse_arguments(arg "STANDIN" "" "" ${ARGN})
  add_executable(${target} "${PROJECT_SOURCE_DIR}/src/ridgecast_preflight_fixtures.cpp")
  preflight_config(${target} "${baker_path}" "${scratch_volume}" ${arg_STANDIN})
  target_link_libraries(${target} PRIVATE preflight_support)
endfunction()

# add_preflight_test(NAME [LIBS lib...] [SOURCES extra.cpp...])
# One GoogleTest executable per file pair, NAME.cpp beside the code it tests. Each test
# takes well under 3 s in the normal build; 60 s leaves room for the sanitizer builds
# on a busy machine and still fails a deadlock fast.
function(add_preflight_test name)
  cmake_parse_arguments(arg "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${name}.cpp ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE preflight_support ${arg_LIBS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/testing")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
endfunction()
