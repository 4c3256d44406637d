# Helpers that keep one target per library and one test binary beside it.
#
# kx_library(NAME <target> DIRS <dir>... [LINK <lib>...] [PRIVATE_LINK <lib>...] [NO_UNITY])
#   A shared library from every .cpp/.c under DIRS (recursively) except *_test.cpp.
#   The source root and each DIR are public include directories.
# kx_tests(NAME <target> DIRS <dir>... LINK <lib>... [SERIAL <gtest filter>])
#   One GoogleTest binary from every *_test.cpp under DIRS, registered with CTest
#   in shards (kx_gtest_shards). Tests matching SERIAL (they share a fixed path
#   of the machine) run alone.
# kx_gtest_shards(<target> [FILTER <gtest filter>] [SHARDS <n>] [SUFFIX <s>]
#                 [PROPERTIES <property> <value>...])
#   Registers the tests of <target> that FILTER selects as <n> CTest tests,
#   <target><s>.0 to <target><s>.<n-1>, each one process running every n-th of
#   them (GoogleTest's own sharding). A test process of the sanitizer build
#   takes up to seconds of CPU to start (millions of relocations), so a process
#   per test case cost more than the tests; a shard fails with its first test's
#   failure output and names every failed test. Run one test with the binary's
#   --gtest_filter.
#   With KX_UNITY_TESTS=N the files compile in batches of up to N from one
#   folder (scripts/test does), so names in a test file's anonymous namespace
#   must not clash with those of its folder's other test files.
# KX_UNITY_LIBS=N does the same for the C++ files of every kx_library not
#   marked NO_UNITY.
# KX_PCH=ON: the C++ files of every kx_library start from one precompiled
#   header of the standard library, and those of every test binary from one
#   of GoogleTest and the standard library; each is built once and reused
#   (the targets' compile flags differ only in include paths and macros those
#   headers do not read; GCC warns -Winvalid-pch and parses the headers where
#   a flag differs). It saves about a tenth of the sanitizer build's compile
#   time.

set(kx_pch_std_headers <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <functional> <map>
    <memory> <mutex> <set> <sstream> <string> <thread> <utility> <vector>)

# kx_pch(<target> LIBRARY|TEST): with KX_PCH, <target> reuses the precompiled
# header of its kind, built once by a small object library of its own (so
# the reusers wait only for that header): -fPIC like the libraries, or -fPIE
# like the test binaries, since GCC refuses a header built with the other.
function(kx_pch target kind)
  if(NOT KX_PCH)
    return()
  endif()
  set(builder kx_pch_${kind})
  if(NOT TARGET ${builder})
    set(source ${CMAKE_BINARY_DIR}/${builder}.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// Builds the precompiled header the ${kind} targets reuse.\n")
    endif()
    add_library(${builder} OBJECT ${source})
    target_link_libraries(${builder} PRIVATE Threads::Threads)
    set(headers ${kx_pch_std_headers})
    if(kind STREQUAL TEST)
      set_target_properties(${builder} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${builder} PRIVATE -fPIE)
      target_link_libraries(${builder} PRIVATE GTest::gtest)
      set(headers <gtest/gtest.h> <filesystem> <fstream> ${headers})
    endif()
    # C++ only: C files of a library keep their own translation units.
    set(wrapped)
    foreach(header IN LISTS headers)
      string(REPLACE ">" "$<ANGLE-R>" header "${header}")
      list(APPEND wrapped "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
    target_precompile_headers(${builder} PRIVATE ${wrapped})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${builder})
endfunction()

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
  kx_pch(${KX_NAME} LIBRARY)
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
  kx_pch(${KX_NAME} TEST)
  kx_count_tests(count ${tests})
  kx_shards_for(shards ${count})
  if(KX_SERIAL)
    kx_gtest_shards(${KX_NAME} FILTER "-${KX_SERIAL}" SHARDS ${shards})
    kx_gtest_shards(${KX_NAME} FILTER "${KX_SERIAL}" SUFFIX .serial PROPERTIES RUN_SERIAL TRUE)
  else()
    kx_gtest_shards(${KX_NAME} SHARDS ${shards})
  endif()
endfunction()

# The number of TEST, TEST_F and TEST_P in FILES (a parameterised test counts
# once): enough to size the shards.
function(kx_count_tests out)
  set(count 0)
  foreach(file IN LISTS ARGN)
    file(STRINGS ${file} found REGEX "^(TEST|TEST_F|TEST_P)\\(")
    list(LENGTH found n)
    math(EXPR count "${count} + ${n}")
  endforeach()
  set(${out} ${count} PARENT_SCOPE)
endfunction()

# About 30 tests a shard, at most 24 shards.
function(kx_shards_for out count)
  math(EXPR shards "(${count} + 29) / 30")
  if(shards LESS 1)
    set(shards 1)
  elseif(shards GREATER 24)
    set(shards 24)
  endif()
  set(${out} ${shards} PARENT_SCOPE)
endfunction()

function(kx_gtest_shards target)
  cmake_parse_arguments(KX "" "FILTER;SHARDS;SUFFIX" "PROPERTIES" ${ARGN})
  if(NOT KX_FILTER)
    set(KX_FILTER "*")
  endif()
  if(NOT KX_SHARDS)
    set(KX_SHARDS 1)
  endif()
  # A shard's time-out is that of its tests together.
  set(timeout 1200)
  math(EXPR last "${KX_SHARDS} - 1")
  foreach(index RANGE ${last})
    set(name ${target}${KX_SUFFIX}.${index})
    add_test(NAME ${name} COMMAND ${target} --gtest_filter=${KX_FILTER})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${KX_SHARDS};GTEST_SHARD_INDEX=${index}" ${KX_PROPERTIES})
  endforeach()
endfunction()
