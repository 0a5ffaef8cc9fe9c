# Helpers shared by every folder's CMakeLists.txt.

# The name a folder's target carries: its path with "/" and "-" made "_", without the leading
# "src/", "tests/", "tools/" or "common/" (src/common/log -> log, src/operators/file ->
# operators_file, tests/settings/version -> settings_version). Libraries of the test tree
# itself start with "test_" (tests/support -> test_support).
function(kestrane_folder_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^tests/support")
    string(REGEX REPLACE "^tests/" "test_" rel "${rel}")
  else()
    foreach(prefix tests/ src/ common/ tools/)
      string(REGEX REPLACE "^${prefix}" "" rel "${rel}")
    endforeach()
  endif()
  string(REGEX REPLACE "[/-]" "_" rel "${rel}")
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# kestrane_library(name [SOURCES a.cpp ...] DEPS lib ...)
# One static library per folder, named kestrane_<name> after the folder; a folder of headers
# only makes an interface library. Includes are rooted at src/.
function(kestrane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  kestrane_folder_name(expected)
  if(NOT name STREQUAL expected)
    message(FATAL_ERROR "library ${name} in ${CMAKE_CURRENT_SOURCE_DIR}: a library is named after its folder, here ${expected}")
  endif()
  if(ARG_SOURCES)
    add_library(kestrane_${name} STATIC ${ARG_SOURCES})
    target_include_directories(kestrane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kestrane_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(kestrane_${name} INTERFACE)
    target_include_directories(kestrane_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kestrane_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kestrane_test(name SOURCES a_test.cpp ... DEPS lib ... [LABELS l ...] [RESOURCE_LOCK r])
# A GoogleTest program, run by ctest as one test, named after its folder (a folder with more
# than one program adds a suffix: startup_binary); every test program gets the shared test helpers.
function(kestrane_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  kestrane_folder_name(expected)
  if(NOT name STREQUAL expected AND NOT name MATCHES "^${expected}_")
    message(FATAL_ERROR "test ${name} in ${CMAKE_CURRENT_SOURCE_DIR}: a test is named after its folder, here ${expected}")
  endif()
  add_executable(${name}_test ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/process_setup.cpp)
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} kestrane_test_support GTest::gmock GTest::gtest_main Threads::Threads)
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
