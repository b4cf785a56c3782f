# Build helpers shared by every directory of the project.
include_guard(GLOBAL)

set(MV_WARNINGS -Wall -Wextra)
# clang keeps the address of a thread-local variable across a coroutine's suspension, so a
# coroutine resumed on another thread would take Asio's per-thread frame cache of the thread it
# started on, racing with that thread. Out of line, the lookup is a call it cannot see into.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION)
endif()
if(MV_FUZZ)
  # clang 16 implements everything <expected> needs but still reports an older concepts level.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer-no-link,address,undefined -g -O1)
  add_link_options(-fsanitize=address,undefined)
endif()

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
  target_include_directories(mv_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(mv_${name} PUBLIC ${A_DEPS})
  target_compile_options(mv_${name} PRIVATE ${MV_WARNINGS})
endfunction()

function(mv_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} $<TARGET_NAME_IF_EXISTS:mv_heap>)
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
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
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  target_compile_definitions(${name} PRIVATE MV_FIXTURES_DIR="${MV_FIXTURES_DIR}"
                                             MV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# mv_fuzz(name SOURCES ... DEPS ...): a libFuzzer target, built only in the fuzz configuration.
function(mv_fuzz name)
  if(NOT MV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY MV_FUZZ_TARGETS ${name})
endfunction()

# mv_bench(name SOURCES ... DEPS ...): a Google Benchmark executable, run by `make bench`.
function(mv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  # The node's allocator, so that what a bench measures is what the node runs.
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark $<TARGET_NAME_IF_EXISTS:mv_heap>)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/bench")
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  target_compile_definitions(${name} PRIVATE MV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY MV_BENCH_TARGETS ${name})
endfunction()

# mv_glob_library(name DEPS ...): library mv_<name> of every .cpp file in the calling directory,
# for modules that several people fill at once. Nothing is defined while the directory is empty.
# A dependency that does not exist yet is left out, so the name may be listed ahead of time.
function(mv_glob_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  set(deps)
  foreach(dep IN LISTS A_DEPS)
    if(dep MATCHES "^mv_")
      list(APPEND deps "$<TARGET_NAME_IF_EXISTS:${dep}>")
    else()
      list(APPEND deps "${dep}")
    endif()
  endforeach()
  mv_library(${name} SOURCES ${sources} DEPS ${deps})
endfunction()
