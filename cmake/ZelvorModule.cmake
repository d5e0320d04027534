# zelvor_module(<dir under src> [DEPS targets...] [TEST_DEPS targets...] [EXCLUDE files...])
#
# Builds every .cpp of src/<dir> except *_test.cpp (and the files named after EXCLUDE, which a
# library of their own built with zelvor_library holds) into the static library zelvor_<dir>
# (slashes become underscores) and, when *_test.cpp files exist, one GoogleTest binary
# <lib>_test that CTest discovers. Headers are included as "<dir>/name.h" from src/.
set(ZELVOR_UNITY_BATCH_SIZE 8 CACHE STRING "Files compiled together per library batch (0: all)")

# zelvor_library(<lib> SOURCES files... [DEPS targets...]): the static library <lib> of the
# files given (relative to the current source folder), compiled as every module's library is.
# For a part of a module that a program needs without the rest of it.
function(zelvor_library lib)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${lib} STATIC ${ARG_SOURCES})
  # A module's files share most of their headers (its own, base, the records): compiled in
  # batches they are parsed, instantiated and generated once per batch instead of once per
  # file, which takes the library build to about a quarter of its time. Batches stay small
  # enough to keep two cores busy and an edit's rebuild short. Files therefore keep their
  # internal helpers uniquely named, as test files do, or compile on their own (zelvor_own_tu);
  # the UnityBatchNames test holds every library to it.
  set_target_properties(${lib} PROPERTIES UNITY_BUILD ON
                                          UNITY_BUILD_BATCH_SIZE ${ZELVOR_UNITY_BATCH_SIZE})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${lib} PUBLIC ${ARG_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY ZELVOR_MODULES ${lib})
endfunction()

function(zelvor_module dir)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  string(REPLACE "/" "_" lib "zelvor_${dir}")
  set(src_dir ${PROJECT_SOURCE_DIR}/src/${dir})
  file(GLOB sources CONFIGURE_DEPENDS ${src_dir}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${src_dir}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(f ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${src_dir}/${f})
  endforeach()

  if(sources)
    zelvor_library(${lib} SOURCES ${sources} DEPS ${ARG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()

  if(tests)
    add_executable(${lib}_test ${tests})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # A test binary compiles as one translation unit: GoogleTest's headers and the templates
    # every test instantiates are then compiled once, not once per file. Test files therefore
    # keep their helpers uniquely named even inside anonymous namespaces.
    set_target_properties(${lib}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # Most of a test binary's compile time goes to optimising test bodies that run once; the
    # code under test keeps the build type's optimisation in its library.
    target_compile_options(${lib}_test PRIVATE $<$<CONFIG:Test>:-O0>)
    gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
                         PROPERTIES TIMEOUT ${ZELVOR_TEST_TIMEOUT})
  endif()
  if(NOT sources)
    set_property(GLOBAL APPEND PROPERTY ZELVOR_MODULES ${lib})
  endif()
endfunction()

# zelvor_own_tu(files...): files of the current module's library compiled on their own, outside
# its batches, because they define an internal name that another file of the module defines too
# (or, holding a class with an internal-linkage member, would draw a false -Wsubobject-linkage
# once included into a batch).
function(zelvor_own_tu)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# zelvor_bench(<name> sources... DEPS targets...): a Google Benchmark program under bench/.
function(zelvor_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
