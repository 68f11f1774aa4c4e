# ferro_library(NAME DIR [DEPS ...]): a static library of every .cpp in DIR.
function(ferro_library name dir)
  cmake_parse_arguments(FL "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  add_library(${name} STATIC ${srcs} ${FL_EXTRA_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/protocol)
  target_link_libraries(${name} PUBLIC ${FL_DEPS})
  # Outside text must never become a printf format.
  target_compile_options(${name} PRIVATE -Wformat=2)
endfunction()

# ferro_tests(DEPS ...): one gtest executable per *_test.cpp in the calling folder.
include(GoogleTest)
find_package(GTest REQUIRED)
function(ferro_tests)
  cmake_parse_arguments(FT "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  get_filename_component(dirname ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${dirname}_${base})
    add_executable(${exe} ${t})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${FT_DEPS} GTest::gtest_main Threads::Threads)
    target_compile_definitions(${exe} PRIVATE
      FERRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      FERRO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
