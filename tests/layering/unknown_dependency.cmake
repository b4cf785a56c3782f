# Configures a scratch project that uses the build helpers with one dependency, spelled right or
# wrong, and checks that configuration passes or stops with the misspelled name.
# cmake -DMV_SOURCE_DIR=<checkout> -DSCRATCH=<dir> -P unknown_dependency.cmake

# helper|dependency|expected: the last one is defined after its user, so the check must wait.
set(cases
  "mv_library|mv_later|pass"
  "mv_library|mv_netwrok|fail"
  "mv_glob_library|mv_netwrok|fail"
  "mv_glob_library|mv_later|pass")

set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 helper)
  list(GET parts 1 dep)
  list(GET parts 2 expected)
  set(dir "${SCRATCH}/${index}")
  math(EXPR index "${index} + 1")
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/src/user/user.cpp" "int user() { return 1; }\n")
  file(WRITE "${dir}/src/later/later.cpp" "int later() { return 2; }\n")
  if(helper STREQUAL "mv_library")
    file(WRITE "${dir}/src/user/CMakeLists.txt" "mv_library(user SOURCES user.cpp DEPS ${dep})\n")
  else()
    file(WRITE "${dir}/src/user/CMakeLists.txt" "mv_glob_library(user DEPS ${dep})\n")
  endif()
  file(WRITE "${dir}/src/later/CMakeLists.txt" "mv_library(later SOURCES later.cpp)\n")
  file(WRITE "${dir}/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\n"
       "project(dep_check LANGUAGES C CXX)\n"
       "include(\"${MV_SOURCE_DIR}/cmake/mirovane.cmake\")\n"
       "add_subdirectory(src/user)\n"
       "add_subdirectory(src/later)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${dir}" -B "${dir}/build" -G Ninja
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass" AND NOT rc EQUAL 0)
    string(APPEND failures "\n${helper} DEPS ${dep}: configuration failed:\n${err}")
  elseif(expected STREQUAL "fail")
    if(rc EQUAL 0)
      string(APPEND failures "\n${helper} DEPS ${dep}: configuration passed")
    elseif(NOT err MATCHES "mv_user \\(src/user/CMakeLists.txt\\) depends on ${dep}")
      string(APPEND failures "\n${helper} DEPS ${dep}: the error does not name it:\n${err}")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
