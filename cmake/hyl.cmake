# Shared build rules for our own targets.

# Warnings as errors for the project's own code.
function(hyl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
    -Wno-missing-field-initializers -Wno-multichar)
endfunction()

# A benchmark executable: built with the tests, never run by CTest; the target `benchmarks` builds
# every one of them, which is all an optimized tree (./hyl bench) needs.
add_custom_target(benchmarks)
function(hyl_benchmark target)
  add_executable(${target} ${ARGN})
  hyl_warnings(${target})
  add_dependencies(benchmarks ${target})
  # Benchmarks run from the optimized tree only; a sanitizer tree builds them when asked.
  if(HYL_SANITIZE)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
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

# A kernel driver image: an ELF shared object with its Windows file name (for example Name.sys) that
# the kernel host loads with RTLD_LOCAL. Everything but DriverEntry is hidden and bound inside the
# image, so two drivers that carry the same library each keep their own copy and state. Images
# go to system32/drivers of the build tree, from where machine set-up copies them.
function(hyl_driver_image target file_name)
  add_library(${target} MODULE ${ARGN})
  hyl_warnings(${target})
  get_filename_component(stem ${file_name} NAME_WLE)
  get_filename_component(suffix ${file_name} LAST_EXT)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${stem} SUFFIX ${suffix}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/system32/drivers)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,-z,defs)
  target_link_libraries(${target} PRIVATE hylkernel)
endfunction()

# A user-mode image: an ELF shared object with its Windows file name (for example name.dll) that
# the loader (LoadLibrary) opens with RTLD_LOCAL. Everything but DllMain and what the image
# exports (__declspec(dllexport)) is hidden and bound inside it. Images go to system32 of the
# build tree, from where machine set-up copies them. With VERSION major.minor the file of that
# name is a PE-style header carrying the image version, and the code lies beside it as name.elf.
function(hyl_user_image target file_name)
  cmake_parse_arguments(PARSE_ARGV 2 IMAGE "" "VERSION" "")
  add_library(${target} MODULE ${IMAGE_UNPARSED_ARGUMENTS})
  hyl_warnings(${target})
  get_filename_component(stem ${file_name} NAME_WLE)
  get_filename_component(suffix ${file_name} LAST_EXT)
  if(IMAGE_VERSION)
    set(suffix "${suffix}.elf")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND hylimageheader $<TARGET_FILE_DIR:${target}>/${file_name} ${IMAGE_VERSION} VERBATIM)
    add_dependencies(${target} hylimageheader)
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${stem} SUFFIX ${suffix}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/system32)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,-z,defs)
  target_link_libraries(${target} PRIVATE hylwin32)
endfunction()

# The resources of a user image or program from its resource script (script.rc): the string
# table of its STRINGTABLE blocks, which LoadStringW reads, compiled into the module by hylrc.
# The headers beside the script are what its #include lines may name.
function(hyl_resources target script)
  get_filename_component(script ${script} ABSOLUTE)
  get_filename_component(folder ${script} DIRECTORY)
  get_filename_component(name ${script} NAME_WE)
  file(GLOB headers ${folder}/*.h ${folder}/*.manifest)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/${target}_${name}_strings.cpp)
  add_custom_command(OUTPUT ${table} COMMAND hylrc ${script} ${table} DEPENDS hylrc ${script} ${headers}
    COMMENT "Compiling the resources of ${name}" VERBATIM)
  target_sources(${target} PRIVATE ${table})
  set_source_files_properties(${table} PROPERTIES INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/platform/internal)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -Wl,--export-dynamic-symbol=HylStringTable)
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
