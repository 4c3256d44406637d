# Helpers that keep one target per library and one test binary beside it.
#
# kx_library(NAME <target> DIRS <dir>... [LINK <lib>...] [PRIVATE_LINK <lib>...] [NO_UNITY])
#   A shared library from every .cpp/.c under DIRS (recursively) except *_test.cpp.
#   The source root and each DIR are public include directories.
# kx_tests(NAME <target> DIRS <dir>... LINK <lib>... [SERIAL <gtest filter>])
#   One GoogleTest binary from every *_test.cpp under DIRS, registered with CTest.
#   Tests matching SERIAL (they share a fixed path of the machine) run alone.
#   With KX_UNITY_TESTS=N the files compile in batches of up to N from one
#   folder (scripts/test does), so names in a test file's anonymous namespace
#   must not clash with those of its folder's other test files.
# KX_UNITY_LIBS=N does the same for the C++ files of every kx_library not
#   marked NO_UNITY.

function(kx_collect out pattern)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${pattern})
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Puts FILES of TARGET in unity batches of up to SIZE files that never cross
# a folder, so a new file can only regroup the files of its own folder.
function(kx_unity_batches target size)
  set(files ${ARGN})
  list(SORT files)
  set(folder "")
  set(count 0)
  set(group 0)
  foreach(file IN LISTS files)
    get_filename_component(dir "${file}" DIRECTORY)
    if(NOT dir STREQUAL folder OR count EQUAL size)
      math(EXPR group "${group} + 1")
      set(count 0)
      set(folder "${dir}")
    endif()
    math(EXPR count "${count} + 1")
    set_source_files_properties(${file} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "batch${group}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

function(kx_library)
  cmake_parse_arguments(KX "NO_UNITY" "NAME;OUTPUT" "DIRS;LINK;PRIVATE_LINK;INCLUDE" ${ARGN})
  kx_collect(cpp "*.cpp" ${KX_DIRS})
  kx_collect(c "*.c" ${KX_DIRS})
  list(FILTER cpp EXCLUDE REGEX "_test\\.cpp$|_bench\\.cpp$")
  add_library(${KX_NAME} SHARED ${cpp} ${c})
  if(KX_UNITY_LIBS AND NOT KX_NO_UNITY)
    # C files keep their own translation units.
    set_source_files_properties(${c} TARGET_DIRECTORY ${KX_NAME} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    kx_unity_batches(${KX_NAME} ${KX_UNITY_LIBS} ${cpp})
  endif()
  target_include_directories(${KX_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dir IN LISTS KX_DIRS KX_INCLUDE)
    target_include_directories(${KX_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
  target_link_libraries(${KX_NAME} PUBLIC ${KX_LINK} Threads::Threads PRIVATE ${KX_PRIVATE_LINK})
  if(KX_OUTPUT)
    set_target_properties(${KX_NAME} PROPERTIES OUTPUT_NAME ${KX_OUTPUT})
  endif()
endfunction()

function(kx_tests)
  if(NOT KX_TESTS)
    return()
  endif()
  cmake_parse_arguments(KX "" "NAME;SERIAL" "DIRS;LINK" ${ARGN})
  kx_collect(tests "*_test.cpp" ${KX_DIRS})
  if(NOT tests)
    return()
  endif()
  add_executable(${KX_NAME} ${tests})
  if(KX_UNITY_TESTS)
    kx_unity_batches(${KX_NAME} ${KX_UNITY_TESTS} ${tests})
  endif()
  target_link_libraries(${KX_NAME} PRIVATE ${KX_LINK} kxtesting GTest::gtest GTest::gmock GTest::gtest_main)
  if(KX_SERIAL)
    gtest_discover_tests(${KX_NAME} TEST_FILTER "-${KX_SERIAL}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    gtest_discover_tests(${KX_NAME} TEST_FILTER "${KX_SERIAL}" DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${KX_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
