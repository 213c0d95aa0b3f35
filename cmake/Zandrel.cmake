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
  target_link_libraries(${target} PRIVATE ${ZT_DEPS} zandrel_testsupport zandrel_sanitizer_watch
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    ZANDREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZANDREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(_labels ${folder} ${ZT_LABELS})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${_labels}" TIMEOUT 300 ${ZT_PROPERTIES})
endfunction()

# zandrel_tsan_suite(<name> SOURCES <files...> DEPS <targets...>)
# A small test executable of the threaded code alone, built only in a ZANDREL_TSAN tree (a
# whole suite under ThreadSanitizer would rebuild every library); label <name>.
function(zandrel_tsan_suite name)
  cmake_parse_arguments(ZT "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZANDREL_TSAN)
    return()
  endif()
  add_executable(${name} ${ZT_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ZT_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${name}" TIMEOUT 300
                       ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
endfunction()

# zandrel_link_into_programs(<dir> <library>)
# Links <library> into every executable defined in <dir> and the folders below it.
function(zandrel_link_into_programs dir library)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${_targets})
    get_target_property(_type ${t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      target_link_libraries(${t} PRIVATE ${library})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${_subdirs})
    zandrel_link_into_programs(${d} ${library})
  endforeach()
endfunction()
