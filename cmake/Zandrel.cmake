# zandrel_library(<target> [DEPS <targets...>])
# Every .cpp of the calling folder becomes part of the library; headers are included as
# "<folder>/<name>.h" from the source root.
function(zandrel_library target)
  cmake_parse_arguments(ZL "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${ZL_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${ZL_DEPS})
  endif()
endfunction()

# zandrel_test_suite(<folder> [DEPS <targets...>] [LABELS <labels...>] [PROPERTIES <ctest properties...>])
# One GoogleTest executable per folder under tests/.
function(zandrel_test_suite folder)
  cmake_parse_arguments(ZT "" "" "DEPS;LABELS;PROPERTIES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  set(target tests_${folder})
  add_executable(${target} ${_srcs})
  target_link_libraries(${target} PRIVATE ${ZT_DEPS} zandrel_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    ZANDREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZANDREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(_labels ${folder} ${ZT_LABELS})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${_labels}" TIMEOUT 300 ${ZT_PROPERTIES})
endfunction()
