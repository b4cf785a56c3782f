# Build helpers shared by every directory of the project.
include_guard(GLOBAL)

set(MV_WARNINGS -Wall -Wextra)
# Asio's own functions are compiled once, in platform/async/asio_impl.cpp, instead of in every
# file that includes Asio: that takes about a third off each such compile. Under clang it is
# needed as well: clang keeps the address of a thread-local variable across a coroutine's
# suspension, so a coroutine resumed on another thread would take Asio's per-thread frame cache
# of the thread it started on, racing with that thread. Out of line, the lookup is a call it
# cannot see into.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION)
if(MV_FUZZ)
  # clang 16 implements everything <expected> needs but still reports an older concepts level.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer-no-link,address,undefined -g -O1)
  add_link_options(-fsanitize=address,undefined)
endif()
# MV_SANITIZE keeps the tests and drops jemalloc (see platform/heap), so the sanitizer sees every
# allocation. UB stops the process, so a test fails instead of printing and passing.
set(MV_SANITIZE "" CACHE STRING "Build everything under a sanitizer: address (with undefined) or thread")
set_property(CACHE MV_SANITIZE PROPERTY STRINGS "" address thread)
if(MV_SANITIZE STREQUAL "address")
  set(mv_sanitizers address,undefined)
elseif(MV_SANITIZE STREQUAL "thread")
  set(mv_sanitizers thread)
elseif(NOT MV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MV_SANITIZE must be address or thread, not '${MV_SANITIZE}'")
endif()
if(mv_sanitizers)
  if(MV_FUZZ)
    message(FATAL_ERROR "MV_FUZZ already builds with ASan and UBSan; leave MV_SANITIZE empty")
  endif()
  # -O0 after the build type's -O3: an instrumented -O1 compile takes twice as long, and the
  # tests chosen for it wait on sockets and timers more than they compute.
  add_compile_options(-fsanitize=${mv_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -O0 -g1)
  add_link_options(-fsanitize=${mv_sanitizers})
endif()

# A misspelled mv_ dependency would otherwise pass configuration as a plain `-lmv_...` link flag
# and fail only at link time, or not at all for a header-only use. Every helper below notes its
# mv_ dependencies; they are checked once every directory has defined its targets.
function(mv_note_deps user)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^mv_")
      set_property(GLOBAL APPEND PROPERTY MV_NOTED_DEPS "${user}|${dep}|${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
endfunction()
function(mv_check_deps)
  get_property(noted GLOBAL PROPERTY MV_NOTED_DEPS)
  set(missing "")
  foreach(entry IN LISTS noted)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 user)
    list(GET parts 1 dep)
    list(GET parts 2 dir)
    if(NOT TARGET ${dep})
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
      string(APPEND missing "\n  ${user} (${rel}/CMakeLists.txt) depends on ${dep}, which is no target")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "Unknown dependencies:${missing}")
  endif()
endfunction()
# Runs at the end of the directory that includes this file first: the top one.
cmake_language(DEFER CALL mv_check_deps)

# Third-party libraries, linked from their static archives so that the executable needs only glibc.
function(mv_static_import target archive)
  find_library(${target}_ARCHIVE NAMES ${archive} REQUIRED)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${${target}_ARCHIVE};${ARGN}")
endfunction()
find_package(Threads REQUIRED)
mv_static_import(mv_ext_crypto libcrypto.a ${CMAKE_DL_LIBS} Threads::Threads)
mv_static_import(mv_ext_sodium libsodium.a Threads::Threads)
mv_static_import(mv_ext_secp256k1 libsecp256k1.a)
mv_static_import(mv_ext_gmp libgmp.a)
mv_static_import(mv_ext_jemalloc libjemalloc.a Threads::Threads ${CMAKE_DL_LIBS} m)
# Case mapping needs only the common library; its data archive comes after it.
mv_static_import(mv_ext_icudata libicudata.a)
mv_static_import(mv_ext_icu libicuuc.a mv_ext_icudata ${CMAKE_DL_LIBS} Threads::Threads)

# mv_library(name SOURCES ... DEPS ...): static library mv_<name>; headers are included as
# "<dir under src>/<file>.h".
function(mv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(mv_${name} STATIC ${A_SOURCES})
  mv_note_deps(mv_${name} ${A_DEPS})
  target_include_directories(mv_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(mv_${name} PUBLIC ${A_DEPS})
  target_compile_options(mv_${name} PRIVATE ${MV_WARNINGS})
  set_property(GLOBAL APPEND PROPERTY MV_PCH_USERS mv_${name})
endfunction()

function(mv_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  mv_note_deps(${name} ${A_DEPS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} $<TARGET_NAME_IF_EXISTS:mv_heap>)
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  set_property(GLOBAL APPEND PROPERTY MV_PCH_USERS ${name})
endfunction()

# mv_test(name SOURCES ... DEPS ...): a GoogleTest executable whose cases ctest lists one by one.
function(mv_test name)
  if(MV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${A_SOURCES})
  mv_note_deps(${name} ${A_DEPS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  target_compile_definitions(${name} PRIVATE MV_FIXTURES_DIR="${MV_FIXTURES_DIR}"
                                             MV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # The label lets `make sanitize` pick cases by executable.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
  set_property(GLOBAL APPEND PROPERTY MV_PCH_TEST_USERS ${name})
endfunction()

# mv_fuzz(name SOURCES ... DEPS ...): a libFuzzer target, built only in the fuzz configuration.
function(mv_fuzz name)
  if(NOT MV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  mv_note_deps(${name} ${A_DEPS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY MV_FUZZ_TARGETS ${name})
endfunction()

# mv_bench(name SOURCES ... DEPS ...): a Google Benchmark executable, run by `make bench`.
function(mv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  mv_note_deps(${name} ${A_DEPS})
  # The node's allocator, so that what a bench measures is what the node runs.
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark $<TARGET_NAME_IF_EXISTS:mv_heap>)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/bench")
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  target_compile_definitions(${name} PRIVATE MV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY MV_BENCH_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY MV_PCH_USERS ${name})
endfunction()

# mv_glob_library(name DEPS ...): library mv_<name> of every .cpp file in the calling directory,
# for modules that several people fill at once. Nothing is defined while the directory is empty.
# Its dependencies must exist by the end of configuration like anyone's (see mv_check_deps).
function(mv_glob_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  mv_library(${name} SOURCES ${sources} DEPS ${A_DEPS})
endfunction()

# Precompiled headers (GCC): the standard library, and Asio for the targets that link it, parsed
# once per build instead of in every file; test targets add GoogleTest. A file that includes
# Asio spends most of its compile parsing it. Each kind is compiled once, by a host target, and
# reused by every target of that kind; the files themselves still include what they use, which
# the clang builds (fuzzing, lint) check, as they do without these headers.
option(MV_PCH "Precompile the standard, Asio and GoogleTest headers (GCC only)" ON)
set(mv_pch_std <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <functional>
    <map> <memory> <mutex> <optional> <span> <string> <string_view> <unordered_map> <utility>
    <variant> <vector>)
set(mv_pch_asio <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp>
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
    <boost/asio/use_awaitable.hpp>)
set(mv_pch_gtest <gtest/gtest.h> <gmock/gmock.h>)

# True when `target` links Boost's headers, directly or through its mv_ libraries.
function(mv_links_boost target out)
  set(seen "")
  set(todo ${target})
  set(found FALSE)
  while(todo)
    list(POP_FRONT todo t)
    # Boost's imported target is seen only where it was found, so it goes by its name.
    if(t STREQUAL "Boost::headers")
      set(found TRUE)
      break()
    endif()
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(libs ${t} LINK_LIBRARIES)
    endif()
    if(libs)
      list(APPEND todo ${libs})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(mv_pch_host name)
  set(src "${PROJECT_BINARY_DIR}/mv_pch/${name}.cpp")
  file(CONFIGURE OUTPUT "${src}" CONTENT "// Only the precompiled headers are built here.\n")
  add_library(${name} OBJECT "${src}")
  target_precompile_headers(${name} PRIVATE ${ARGN})
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
endfunction()

function(mv_apply_pch)
  if(NOT MV_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  get_property(users GLOBAL PROPERTY MV_PCH_USERS)
  get_property(test_users GLOBAL PROPERTY MV_PCH_TEST_USERS)
  set(hosts "")
  foreach(t IN LISTS users test_users)
    mv_links_boost(${t} asio)
    set(host mv_pch_std)
    set(headers ${mv_pch_std})
    if(asio)
      string(APPEND host _asio)
      list(APPEND headers ${mv_pch_asio})
    endif()
    if(t IN_LIST test_users)
      string(APPEND host _gtest)
      list(APPEND headers ${mv_pch_gtest})
    endif()
    if(NOT host IN_LIST hosts)
      list(APPEND hosts ${host})
      mv_pch_host(${host} ${headers})
      if(t IN_LIST test_users)
        find_package(GTest REQUIRED)
        target_link_libraries(${host} PRIVATE GTest::gtest GTest::gmock)
      endif()
    endif()
    target_precompile_headers(${t} REUSE_FROM ${host})
  endforeach()
  # ccache caches a compile that uses a precompiled header only with this sloppiness: it cannot
  # see the macros and time macros the header's text would have shown it.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
                 ${CMAKE_CXX_COMPILER_LAUNCHER})
    set_property(TARGET ${users} ${test_users} ${hosts} PROPERTY CXX_COMPILER_LAUNCHER
                 "${launcher}")
  endif()
endfunction()
cmake_language(DEFER CALL mv_apply_pch)
