# Helpers shared by every folder's CMakeLists.txt.

# kestrane_library(name SOURCES a.cpp ... DEPS lib ...)
# One static library per folder, named kestrane_<name>; includes are rooted at src/.
function(kestrane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kestrane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kestrane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrane_${name} PUBLIC ${ARG_DEPS})
endfunction()

# kestrane_test(name SOURCES a_test.cpp ... DEPS lib ... [LABELS l ...] [RESOURCE_LOCK r])
# One GoogleTest program per folder, run by ctest as one test; every test program gets the
# shared temporary-folder helper.
function(kestrane_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} kestrane_test_tempdir GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "KESTRANE_BUILD_DIR=${PROJECT_BINARY_DIR};KESTRANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# Adds every folder below `root` that holds a CMakeLists.txt, in path order.
function(kestrane_add_tree root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
