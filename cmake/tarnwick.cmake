# tarnwick_unity(TARGET): with TARNWICK_UNITY on, the target's sources compile in batches of eight,
# so each batch parses the shared headers once (the libraries of every build of scripts/build; the
# tests compile file by file. Configure with -DTARNWICK_UNITY=OFF to compile the libraries file by
# file too, which checks every file's own includes).
function(tarnwick_unity target)
  if(TARNWICK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A file's private types held by its own class are fine; inside a batch GCC takes the file for
    # a header and warns (clang has no such warning).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# tarnwick_library(NAME DIRS dir... [FILES file...] [EXCLUDE file...] LINKS lib...): one static
# library from every .cpp in the folders, plus FILES, less EXCLUDE (paths relative to src/).
function(tarnwick_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;FILES;EXCLUDE;LINKS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  foreach(file IN LISTS ARG_FILES)
    list(APPEND sources "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
  endforeach()
  foreach(file IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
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

# The tests/<sub>/<name>_test.cpp files of one folder that carry the same labels link into one
# test executable (few links: the libraries are large). A line
#   // test-labels: backend process
# in a file gives its tests CTest labels; a file without one is "unit". Each test still runs as its
# own process. Names at namespace scope must therefore be unique within a folder. A line
#   // test-lock: <name>
# makes the tests of that file's program run one at a time with every other test that names the
# same lock (CTest's RESOURCE_LOCK): for tests that share something of the user's session.
function(tarnwick_tests dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  set(groups)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel "${dir}" "${file}")
    string(REGEX REPLACE "/.*" "" sub "${rel}")
    file(STRINGS "${file}" label_line REGEX "^// test-labels:")
    set(labels unit)
    if(label_line)
      string(REGEX REPLACE "^// test-labels:[ ]*" "" labels "${label_line}")
      string(REGEX REPLACE "[ ]+" ";" labels "${labels}")
      list(REMOVE_ITEM labels "")
      list(SORT labels)
      list(REMOVE_DUPLICATES labels)
    endif()
    list(JOIN labels "_" label_key)
    set(group "${sub}_${label_key}_tests")
    if(NOT group IN_LIST groups)
      list(APPEND groups "${group}")
      set(labels_of_${group} "${labels}")
    endif()
    list(APPEND sources_of_${group} "${file}")
    file(STRINGS "${file}" lock_line REGEX "^// test-lock:")
    if(lock_line)
      string(REGEX REPLACE "^// test-lock:[ ]*" "" lock "${lock_line}")
      list(APPEND locks_of_${group} "${lock}")
    endif()
  endforeach()
  # The groups that carry only the "unit" label: the sanitizer pass of scripts/test builds these
  # (and the fuzz replays) rather than every test program.
  add_custom_target(tarnwick_unit_tests)
  foreach(group IN LISTS groups)
    add_executable(${group} ${sources_of_${group}})
    if(labels_of_${group} STREQUAL "unit")
      add_dependencies(tarnwick_unit_tests ${group})
    endif()
    target_compile_options(${group} PRIVATE ${TARNWICK_WARNINGS})
    target_include_directories(${group} PRIVATE "${dir}")
    target_link_libraries(${group} PRIVATE tarnwick_test_support tarnwick_all GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${group} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
    # Labels are set by a script that runs after discovery: the PROPERTIES of the discovery would
    # flatten a list of labels into property names.
    set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${group}_labels.cmake")
    set(lock_property "")
    if(locks_of_${group})
      list(REMOVE_DUPLICATES locks_of_${group})
      set(lock_property " RESOURCE_LOCK \"${locks_of_${group}}\"")
    endif()
    file(WRITE "${label_script}"
      "if(${group}_TESTS)\n  set_tests_properties(\${${group}_TESTS} PROPERTIES LABELS \"${labels_of_${group}}\"${lock_property})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
  endforeach()
endfunction()
