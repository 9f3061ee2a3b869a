# Helpers that every src/<subsystem>/CMakeLists.txt, tests/ and bench/ use.
#
#   qk_subsystem(<name> SOURCES a.cpp b.cpp [DEPS qk_x ...] [PUBLIC_DEPS libs...]
#                [PUBLIC_HEADERS platform/CFString.h ...])
#     Builds the static, position-independent archive qk_<name> and adds it to
#     libqkcore.so. Each source gets QK_SOURCE_UNIT, its path below src/
#     without extension ("registry/QKRegistry"): the error lines print it.
#     PUBLIC_HEADERS names the headers below include/qkcore/ that the archive owns when they
#     do not sit in a folder of its own name (the platform rooms share include/qkcore/platform/);
#     the layout test checks that no archive includes a header of one above it.
#
#   qk_check_stack(<archives in the order they were declared>)
#     Fails the configuration when an archive links one declared after it (or itself
#     through another), so the subsystems, and the rooms of the platform layer among them,
#     stay a one-way stack, lowest first.
#
#   qk_test(<name> SOURCES x_test.cpp ... DEPS qk_x ...)
#     A GoogleTest program whose tests CTest discovers.
#
#   qk_bench(<name> SOURCES x_bench.cpp ... DEPS qk_x ...)
#     A Google Benchmark program.

# qk_set_source_units(<root> sources...): QK_SOURCE_UNIT is each source's path
# below <root> without extension.
function(qk_set_source_units root)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${root} ${abs})
    string(REGEX REPLACE "\\.[^./]*$" "" unit ${rel})
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS "QK_SOURCE_UNIT=\"${unit}\"")
  endforeach()
endfunction()

function(qk_subsystem name)
  cmake_parse_arguments(QK "" "" "SOURCES;DEPS;PUBLIC_DEPS;PUBLIC_HEADERS" ${ARGN})
  set(target qk_${name})
  add_library(${target} STATIC ${QK_SOURCES})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(h IN LISTS QK_PUBLIC_HEADERS)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/include/qkcore/${h})
      message(FATAL_ERROR "${target}: no public header include/qkcore/${h}")
    endif()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include/qkcore/${h})
    set_property(GLOBAL APPEND PROPERTY QK_PUBLIC_HEADER_OWNERS "${folder}=${h}")
  endforeach()
  qk_set_source_units(${PROJECT_SOURCE_DIR}/src ${QK_SOURCES})
  target_include_directories(${target}
    PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include
    PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${QK_DEPS} ${QK_PUBLIC_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QK_SUBSYSTEM_LIBS ${target})
  if(QK_PUBLIC_DEPS)
    set_property(GLOBAL APPEND PROPERTY QK_SUBSYSTEM_PUBLIC_DEPS ${QK_PUBLIC_DEPS})
  endif()
endfunction()

function(qk_check_stack libs)
  set(seen)
  foreach(lib IN LISTS libs)
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS deps)
      if(dep MATCHES "^qk_" AND NOT dep IN_LIST seen)
        message(FATAL_ERROR "${lib} links ${dep}, which is not below it in QK_SUBSYSTEM_DIRS: "
                            "the subsystems must form a one-way stack")
      endif()
    endforeach()
    list(APPEND seen ${lib})
  endforeach()
endfunction()

function(qk_test name)
  cmake_parse_arguments(QK "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${QK_SOURCES})
  qk_set_source_units(${PROJECT_SOURCE_DIR}/tests ${QK_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${QK_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QK_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};QK_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

function(qk_bench name)
  cmake_parse_arguments(QK "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${QK_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${QK_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
