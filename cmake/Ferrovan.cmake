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

# Sanitizer builds: FERRO_SANITIZE is a -fsanitize list (e.g. "address,undefined" or "thread")
# applied to every target, so the programs the tests start are checked as well.
set(FERRO_SANITIZE "" CACHE STRING "Sanitizers for every target, as given to -fsanitize=")
# Every program of such a build carries default options that send the reports to
# FERRO_SANITIZER_REPORTS, so a worker the service starts reports there too.
set(FERRO_SANITIZER_REPORTS "${PROJECT_BINARY_DIR}/sanitizer-reports" CACHE PATH
    "Folder of the sanitizer reports of a FERRO_SANITIZE build")
if(FERRO_SANITIZE)
  add_compile_options(-fsanitize=${FERRO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # No dynamic type check: its runtime needs a new descriptor (a pipe) to look at each object it
  # checks, so a service that the tests drive to its descriptor limit stops on type errors that
  # are not there. The address checks still see a freed or overwritten object.
  if(FERRO_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=${FERRO_SANITIZE})
  file(MAKE_DIRECTORY ${FERRO_SANITIZER_REPORTS})
  add_library(ferro_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.c)
  target_compile_definitions(ferro_sanitizer_defaults PRIVATE
    FERRO_SANITIZER_REPORTS="${FERRO_SANITIZER_REPORTS}")
  # The runtimes read these while they start: the code must not call into them itself.
  target_compile_options(ferro_sanitizer_defaults PRIVATE -fno-sanitize=all)
  # Runs once every folder is read: each executable links the options object itself (the
  # runtimes' own weak definitions would win over a copy inside a static library).
  function(ferro_link_sanitizer_defaults dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_sources(${t} PRIVATE $<TARGET_OBJECTS:ferro_sanitizer_defaults>)
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(d ${subdirs})
      ferro_link_sanitizer_defaults(${d})
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ferro_link_sanitizer_defaults ${PROJECT_SOURCE_DIR})
endif()

# Fuzz builds (clang only): every library is instrumented for libFuzzer, ASan and UBSan;
# ferro_add_fuzzer adds the fuzz programs and a list file per program that scripts/fuzz.sh reads.
option(FERRO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(FERRO_FUZZ_ACTIVE OFF)
if(FERRO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(FERRO_FUZZ_ACTIVE ON)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(ferro_fuzzers)
  # The list files are written again at every configure: none is left of a removed program.
  file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/fuzzers)
elseif(FERRO_FUZZ)
  message(WARNING "FERRO_FUZZ needs clang; no fuzz target is built")
endif()

# ferro_add_fuzzer(NAME SOURCE LIBS...): a libFuzzer program from SOURCE (defining
# LLVMFuzzerTestOneInput) linked with LIBS. Seeds, when present, sit in corpus/NAME beside the
# calling CMakeLists.txt. Does nothing outside a fuzz build.
function(ferro_add_fuzzer name source)
  if(NOT FERRO_FUZZ_ACTIVE)
    return()
  endif()
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_definitions(${name} PRIVATE
    FERRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FERRO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(ferro_fuzzers ${name})
  set(corpus "")
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  # Line 1: the program; line 2: its seed folder or nothing.
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers/${name}.list
       CONTENT "$<TARGET_FILE:${name}>\n${corpus}\n")
endfunction()
