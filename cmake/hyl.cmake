# Shared build rules for our own targets.

# Warnings as errors for the project's own code.
function(hyl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
    -Wno-missing-field-initializers -Wno-multichar)
endfunction()

# A platform library: a shared object standing in for a system library.
function(hyl_platform_library name)
  add_library(${name} SHARED ${ARGN})
  hyl_warnings(${name})
  target_link_libraries(${name} PUBLIC hylinclude)
  # The Windows headers' run-time library (formatting, strings) comes with every platform library.
  if(NOT name STREQUAL "hylbase")
    target_link_libraries(${name} PUBLIC hylbase)
  endif()
endfunction()

# A GoogleTest executable registered with CTest; tests run from the build tree.
function(hyl_test name)
  add_executable(${name} ${ARGN})
  hyl_warnings(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} TEST_PREFIX "${HYL_TEST_PREFIX}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

include(GoogleTest)
