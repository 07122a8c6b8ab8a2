# The one way a test enters the build: a GoogleTest executable registered with CTest.
#   dudi_add_test(NAME name SOURCES a.cc b.cc LIBS lib... [RUNS target...] [LABELS unit;concurrency]
#                 [TIMEOUT s])
# Every test links the shared helpers of tests/support (included as "support/...") and sees
# DUDI_FIXTURES, the path of tests/fixtures. Each executable target named in RUNS is built before
# the test and its path is given as <TARGET>_BINARY (qor-dudi: QOR_DUDI_BINARY).
# Label "concurrency" marks the tests that the ThreadSanitizer stage runs; "integration" marks
# whole-binary or external-service tests that the sanitizer stages skip.
function(dudi_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;RUNS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} dudi_test_support dudi_test_main)
  target_compile_definitions(${T_NAME} PRIVATE DUDI_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
  foreach(program ${T_RUNS})
    string(TOUPPER "${program}_BINARY" macro)
    string(REPLACE "-" "_" macro "${macro}")
    target_compile_definitions(${T_NAME} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
    add_dependencies(${T_NAME} ${program})
  endforeach()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

add_library(dudi_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cc)
target_link_libraries(dudi_test_main PUBLIC GTest::gtest GTest::gmock Threads::Threads)

# One static library per source folder, made of every .cc file in it. While a folder has no
# sources yet the target exists as an interface library, so that its users configure.
#   dudi_add_folder_library(name DEPS lib...)
function(dudi_add_folder_library name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include
                                              ${PROJECT_SOURCE_DIR}/platform)
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include
                                                 ${PROJECT_SOURCE_DIR}/platform)
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()
