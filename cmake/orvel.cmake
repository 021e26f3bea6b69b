# Project helpers. A component folder holds one call of orvel_library: every *.cpp
# there (recursively) goes into the library, every *_test.cpp into the component's
# GoogleTest binary (linked with the test-support library orvel-testing), with
# the component's own test support compiled once (*_testing.cpp), and
# every *_fuzz.cpp into its own libFuzzer program; without ORVEL_FUZZ a test
# build makes that program with a main() that replays the target's seed folder,
# testdata/fuzz/<target>/, as a CTest test. Adding a file needs no CMake edit.

set(ORVEL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# GCC 12's optimiser reports two kinds of false alarm in this code base: a
# coroutine frame of Asio freed by "a mismatched operator delete" (the frame's
# own allocator pair), and members of a std::optional "may be used
# uninitialised" once the optional's engaged flag is inlined away. Both appear
# only with optimisation, so only the optimised builds leave them out.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ORVEL_WARNINGS $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-mismatched-new-delete>
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-maybe-uninitialized>)
endif()

# The test builds stop at a warning: a dropped result or an ambiguous branch is
# a fault to mend, not noise to scroll past.
option(ORVEL_WERROR "Treat warnings as errors" OFF)
if(ORVEL_WERROR)
  list(APPEND ORVEL_WARNINGS -Werror)
endif()

# The components' libraries: static, or shared where ORVEL_SHARED_LIBS asks
# for it (the test build), so that the test programs load one copy of the
# code below them instead of each holding its own: the folder of the test
# build takes a quarter less disk, and a test program links in seconds.
option(ORVEL_SHARED_LIBS "Build the components as shared libraries" OFF)
if(ORVEL_SHARED_LIBS)
  set(ORVEL_LIBRARY_KIND SHARED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
else()
  set(ORVEL_LIBRARY_KIND STATIC)
endif()

# Static libraries as thin archives: they name the objects instead of holding a
# second copy of each, which halves the disk a debug build takes.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Asio's implementation is compiled once (src/orvel_core/task/asio_src.cpp).
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)

# Start-up: every short command pays for its loading, so the program is linked
# for a quick start without giving up hardening (PIE and read-only relocations
# stay; symbols are still bound lazily): optimised hash tables, only the shared
# libraries it uses, and relative relocations packed (DT_RELR), which shrinks
# the table the loader walks and the pages it writes.
add_link_options(-Wl,-O1 -Wl,--as-needed -Wl,--hash-style=gnu -Wl,-z,relro)
# The test builds link with lld: the default linker needs up to 10 GB for a
# sanitized test program, lld about a quarter of that, in a third of the time.
set(ORVEL_LINKER "" CACHE STRING "Linker for -fuse-ld (empty: the compiler's default)")
set(orvel_linker_flags "")
if(ORVEL_LINKER)
  set(orvel_linker_flags -fuse-ld=${ORVEL_LINKER})
  add_link_options(${orvel_linker_flags})
endif()
# Checked with the chosen linker; one that does not know an option of -z only
# warns about it (lld 14 does not know this one).
include(CheckLinkerFlag)
set(orvel_relr_check ${orvel_linker_flags} -Wl,--fatal-warnings -Wl,-z,pack-relative-relocs)
check_linker_flag(CXX "${orvel_relr_check}" ORVEL_LINK_RELR)
if(ORVEL_LINK_RELR)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()
# With debug information kept apart, the compiler leaves name tables in each
# object for the debugger; lld merges them into one index instead of copying
# them all, which halves a test program.
if(ORVEL_LINKER STREQUAL "lld" AND CMAKE_CXX_FLAGS_DEBUG MATCHES "-gsplit-dwarf")
  add_link_options($<$<CONFIG:Debug>:-Wl,--gdb-index>)
endif()
# The test build (the debug preset) keeps line tables only (-g1): every
# sanitizer report and backtrace still names its files and lines, and its
# units compile in about three fifths of the time and three quarters of the
# memory that full debug information takes. The plain preset keeps it whole
# for the debugger.
# GCC collects its garbage once its heap has doubled since the last
# collection on a machine of this size; at 30 % the engine's largest test
# units need a tenth less memory, at the same speed.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<CONFIG:Debug>:--param=ggc-min-expand=30>)
endif()
# Debug information compressed (-gz) takes a fifth of the disk in the split
# files and a third less in the objects; the linker compresses what it copies
# into the programs too. The debugger reads both forms.
if(CMAKE_CXX_FLAGS_DEBUG MATCHES "-gz")
  add_link_options($<$<CONFIG:Debug>:-Wl,--compress-debug-sections=zlib>)
endif()
# The test builds' programs are position-dependent: a sanitized program's
# table of relative relocations (over half a gigabyte for the engine's tests)
# is then resolved when it is linked, as lld cannot pack it here.
if(ORVEL_LINKER STREQUAL "lld")
  add_link_options($<$<CONFIG:Debug>:-no-pie>)
endif()

# UndefinedBehaviorSanitizer's null and alignment checks are left out: they
# leave a static record at every pointer use, which made half of each object
# and, with AddressSanitizer's redzones around each record, most of a test
# program's data (the engine's tests held 983 MB of it). A null pointer read
# still stops the test, in AddressSanitizer's report of the fault, and x86-64
# reads misaligned data without a fault.
if(ORVEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,null -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ORVEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(ORVEL_FUZZ)
  # -fno-sanitize=function: clang 14 cannot emit its check for coroutines.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Test files, and the library files of a component that asks for it with
# UNITY_SOURCES, compile in batches: one generated file includes several of
# them, so their shared headers are parsed, and their shared inline code
# generated, once per batch. A file whose file-local names clash with
# another's, or that has compile options of its own, is listed under
# UNITY_SKIP (relative to its component; a name ending in / stands for the
# library files of a folder, and a name with * for the files it matches) and
# compiles alone. The batches include the
# files by their path under src/, never an absolute one, so that ccache still
# finds them from another checkout.
set(ORVEL_UNITY_BATCH 8 CACHE STRING "Test files per compiled batch (1: each alone)")
set(ORVEL_UNITY_LIB_BATCH 8 CACHE STRING "Library files per compiled batch (1: each alone)")

# Sets <out> to the generated batch files holding <srcs>, <size> to a batch,
# named <stem>_<n>.cpp.
function(orvel_unity_batches out stem size)
  set(srcs ${ARGN})
  list(LENGTH srcs n)
  set(batches "")
  set(i 0)
  set(b 0)
  while(i LESS n)
    set(content "// Generated: one compile batch of the ${stem} files.\n")
    set(k 0)
    while(k LESS size AND i LESS n)
      list(GET srcs ${i} src)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${src})
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR i "${i} + 1")
      math(EXPR k "${k} + 1")
    endwhile()
    set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${stem}_${b}.cpp)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
    list(APPEND batches ${batch})
    math(EXPR b "${b} + 1")
  endwhile()
  # A batched file is no longer the main file, so GCC takes its file-local
  # types for a header's and warns about every coroutine frame holding one.
  set_source_files_properties(${batches} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# Replaces the files of list <var> by batches of <size> (named after <stem>),
# leaving those of <alone> as they are.
function(orvel_unity var stem size alone)
  set(batched ${${var}})
  if(alone)
    list(REMOVE_ITEM batched ${alone})
  endif()
  list(SORT batched)
  orvel_unity_batches(batches ${stem} ${size} ${batched})
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  set(${var} ${${var}} ${batches} PARENT_SCOPE)
endfunction()

# Generates the unit that checks the records a component's headers declare
# (each names every data member) and builds it beside the library: the
# headers' other users skip that check, which costs more than the rest of a
# record. The unit is compiled, never linked.
function(orvel_record_checks target stem)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  list(SORT headers)
  set(content "// Generated: the record checks of the ${target} headers.\n#define ORVEL_RECORD_CHECKS 1\n")
  set(any OFF)
  foreach(h ${headers})
    file(STRINGS ${h} uses REGEX "^ORVEL_RECORD\\(" LIMIT_COUNT 1)
    if(uses)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${h})
      string(APPEND content "#include \"${rel}\"\n")
      set(any ON)
    endif()
  endforeach()
  if(NOT any)
    return()
  endif()
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${stem}_record_checks.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
  add_library(${stem}_record_checks OBJECT ${unit})
  target_link_libraries(${stem}_record_checks PRIVATE ${target})
  target_compile_options(${stem}_record_checks PRIVATE ${ORVEL_WARNINGS})
endfunction()

# Links the D-Bus module (orvel-dbus, a module library of orvel_platform) into
# a test program from its start, found beside the program; the tests' own
# sdbus-c++ calls link the library itself. dlopen then finds the module loaded.
function(orvel_hold_dbus_module target)
  add_dependencies(${target} orvel-dbus)
  target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" $<TARGET_FILE:orvel-dbus>
                                          "-Wl,--pop-state" SDBusCpp::sdbus-c++)
  set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH "$ORIGIN")
endfunction()

# UNITY_LIB_BATCH / UNITY_TEST_BATCH: files per batch for this component's
# library and test files, where its units are heavier than the default batch
# allows (the memory of a batch is what the compile jobs are sized by).
# HEAVY_TESTS: the test files compile in the pool of the heaviest units.
# LEAVE_OUT: library files of the folder (relative to it) that another target
# of the folder builds instead of the library.
# DBUS_TESTS: the test program can reach D-Bus (the component uses the
# platform layer), so it holds the D-Bus module from its start. The others do
# not: each library more at start can move another's thread-local storage out
# of the static block, which GCC 12's leak check cannot read either.
function(orvel_library target)
  cmake_parse_arguments(ARG "UNITY_SOURCES;HEAVY_TESTS;DBUS_TESTS" "UNITY_LIB_BATCH;UNITY_TEST_BATCH"
                        "DEPS;TEST_DEPS;UNITY_SKIP;LEAVE_OUT" ${ARGN})
  set(lib_batch ${ORVEL_UNITY_LIB_BATCH})
  set(test_batch ${ORVEL_UNITY_BATCH})
  if(ARG_UNITY_LIB_BATCH AND ARG_UNITY_LIB_BATCH LESS lib_batch)
    set(lib_batch ${ARG_UNITY_LIB_BATCH})
  endif()
  if(ARG_UNITY_TEST_BATCH AND ARG_UNITY_TEST_BATCH LESS test_batch)
    set(test_batch ${ARG_UNITY_TEST_BATCH})
  endif()
  string(REPLACE "-" "_" stem ${target})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_srcs ${all})
  list(FILTER lib_srcs EXCLUDE REGEX "_(test|testing|fuzz)\\.cpp$")
  foreach(rel ${ARG_LEAVE_OUT})
    list(REMOVE_ITEM lib_srcs ${CMAKE_CURRENT_SOURCE_DIR}/${rel})
  endforeach()
  set(test_srcs ${all})
  list(FILTER test_srcs INCLUDE REGEX "_(test|testing)\\.cpp$")
  set(fuzz_srcs ${all})
  list(FILTER fuzz_srcs INCLUDE REGEX "_fuzz\\.cpp$")

  set(alone "")
  foreach(rel ${ARG_UNITY_SKIP})
    if(rel MATCHES "/$")
      # A folder: its library files, also those added later.
      file(GLOB_RECURSE in_folder CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${rel}*.cpp)
      list(FILTER in_folder EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
      list(APPEND alone ${in_folder})
    elseif(rel MATCHES "\\*")
      # A pattern, such as a folder's tests (folder/*_test.cpp).
      file(GLOB matched CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${rel})
      list(APPEND alone ${matched})
    else()
      list(APPEND alone ${CMAKE_CURRENT_SOURCE_DIR}/${rel})
    endif()
  endforeach()

  if(ARG_UNITY_SOURCES AND lib_srcs AND lib_batch GREATER 1)
    orvel_unity(lib_srcs ${stem}_lib ${lib_batch} "${alone}")
  endif()
  if(lib_srcs)
    add_library(${target} ${ORVEL_LIBRARY_KIND} ${lib_srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    target_compile_options(${target} PRIVATE ${ORVEL_WARNINGS})
    if(ORVEL_DEV_BUILD)
      target_compile_definitions(${target} PUBLIC ORVEL_DEV_BUILD=1)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(ORVEL_TESTS AND test_srcs AND test_batch GREATER 1)
    orvel_unity(test_srcs ${stem} ${test_batch} "${alone}")
  endif()

  if(lib_srcs)
    orvel_record_checks(${target} ${stem})
  endif()

  if(ORVEL_TESTS AND test_srcs)
    add_executable(${stem}_test ${test_srcs})
    target_link_libraries(${stem}_test PRIVATE ${target} ${ARG_TEST_DEPS} orvel-testing GTest::gmock GTest::gtest_main)
    # The test programs hold GMime, libcurl and (where they reach it) the
    # D-Bus module from the start, where the program loads them on first use:
    # GCC 12's leak check crashes reading the thread-local storage of
    # libraries loaded after start.
    # GMime goes in as link options: as a library CMake may move it out of
    # the no-as-needed span to where another library of the program asks for
    # it, and the linker then drops it.
    target_link_libraries(${stem}_test PRIVATE "-Wl,--push-state,--no-as-needed" CURL::libcurl "-Wl,--pop-state")
    target_link_options(${stem}_test PRIVATE "-Wl,--push-state,--no-as-needed" ${GMIME_LINK_LIBRARIES}
                                             "-Wl,--pop-state")
    if(ARG_DBUS_TESTS)
      orvel_hold_dbus_module(${stem}_test)
    endif()
    target_compile_options(${stem}_test PRIVATE ${ORVEL_WARNINGS})
    if(ARG_HEAVY_TESTS)
      set_property(TARGET ${stem}_test PROPERTY JOB_POOL_COMPILE orvel_heavy)
    endif()
    gtest_discover_tests(${stem}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "ORVEL_TESTDATA=${PROJECT_SOURCE_DIR}/testdata")
  endif()

  foreach(src ${fuzz_srcs})
    get_filename_component(name ${src} NAME_WE)
    if(ORVEL_FUZZ)
      add_executable(${name} ${src})
      target_link_libraries(${name} PRIVATE ${target})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    elseif(ORVEL_TESTS)
      add_executable(${name} ${src})
      target_link_libraries(${name} PRIVATE ${target} orvel-fuzz-replay)
      target_compile_options(${name} PRIVATE ${ORVEL_WARNINGS})
      add_test(NAME ${name}.seeds COMMAND ${name} ${PROJECT_SOURCE_DIR}/testdata/fuzz/${name})
    endif()
  endforeach()
endfunction()
