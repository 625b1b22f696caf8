# quorvin_library(NAME folder DEPS ...): a static library of every .cpp in the folder
# (not its subfolders). Headers are included as "folder/file.h" from the source root.
function(quorvin_library name folder)
  cmake_parse_arguments(Q "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX ".*/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${Q_DEPS} Threads::Threads PRIVATE ${Q_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${Q_DEPS} Threads::Threads)
  endif()
endfunction()

# quorvin_tests(folder DEPS ...): one GoogleTest executable per test folder.
function(quorvin_tests folder)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(exe quorvin_${folder}_tests)
  add_executable(${exe} ${srcs})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${Q_DEPS} quorvin_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${exe} PRIVATE
    QUORVIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUORVIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # One CTest entry per executable: a sanitizer build pays a noticeable start-up cost per
  # process, so running each test case in its own process would dominate the run on two cores.
  add_test(NAME ${exe} COMMAND ${exe} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${exe} PROPERTIES LABELS ${folder} TIMEOUT 900)
endfunction()
