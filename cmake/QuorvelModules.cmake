# One static library per layer: every .cpp below src/<layer>/ belongs to it,
# so adding a file needs no CMake edit. Headers are included as "folder/file.h". scripts/check_layers
# holds the same folder-to-layer table and checks the includes.
function(qv_add_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${name}/*.cpp")
  if(sources)
    add_library(qv_${name} STATIC ${sources})
    if(QV_UNITY_BUILD)
      set_target_properties(qv_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
  else()
    add_library(qv_${name} INTERFACE)
  endif()
  get_target_property(kind qv_${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(qv_${name} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(qv_${name} INTERFACE ${ARG_DEPS})
  else()
    target_include_directories(qv_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(qv_${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# One GoogleTest binary per layer from tests/<layer>/*_test.cpp, registered with
# CTest. Tests labelled no_sanitize are skipped in the sanitizer run.
function(qv_add_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${name}/*_test.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE qv_${name} qv_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(QV_UNITY_BUILD)
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  endif()
  gtest_discover_tests(${name}_tests
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${name};${ARG_LABELS}")
endfunction()
