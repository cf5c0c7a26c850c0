# tarnwick_unity(TARGET): with TARNWICK_UNITY on, the target's sources compile in batches of eight,
# so each batch parses the shared headers once (the sanitizer and packaged builds use it; the
# release build compiles file by file, which keeps every file's own includes honest).
function(tarnwick_unity target)
  if(TARNWICK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A file's private types held by its own class are fine; inside a batch GCC takes the file for
    # a header and warns.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# tarnwick_library(NAME DIRS dir... LINKS lib...): one static library from every .cpp in the folders.
function(tarnwick_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LINKS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${stub}" "// ${name} has no sources yet\n")
    list(APPEND sources "${stub}")
  endif()
  add_library(${name} STATIC ${sources})
  tarnwick_unity(${name})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${TARNWICK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# Every tests/<sub>/<name>_test.cpp becomes one test executable. A line
#   // test-labels: backend process
# in the file gives its tests CTest labels.
function(tarnwick_tests dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel "${dir}" "${file}")
    string(REPLACE "/" "_" target "${rel}")
    string(REPLACE ".cpp" "" target "${target}")
    file(STRINGS "${file}" label_line REGEX "^// test-labels:")
    set(labels unit)
    if(label_line)
      string(REGEX REPLACE "^// test-labels:[ ]*" "" labels "${label_line}")
      string(REPLACE " " ";" labels "${labels}")
    endif()
    add_executable(${target} "${file}")
    target_compile_options(${target} PRIVATE ${TARNWICK_WARNINGS})
    target_include_directories(${target} PRIVATE "${dir}")
    target_link_libraries(${target} PRIVATE tarnwick_test_support tarnwick_all GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${labels}")
  endforeach()
endfunction()
