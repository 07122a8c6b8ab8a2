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

if(DUDI_BUILD_TESTS)
  add_library(dudi_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cc)
  target_link_libraries(dudi_test_main PUBLIC GTest::gtest GTest::gmock Threads::Threads)
endif()

# The layer of every folder of src/ (cmake/layers.txt).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/layers.txt dudi_layer_lines REGEX "^[a-z]+ [0-9]+$")
foreach(line ${dudi_layer_lines})
  string(REPLACE " " ";" pair ${line})
  list(GET pair 0 folder)
  list(GET pair 1 layer)
  set(DUDI_LAYER_${folder} ${layer})
endforeach()

# One static library per source folder, made of every .cc file in it. While a folder has no
# sources yet the target exists as an interface library, so that its users configure.
#   dudi_add_folder_library(name DEPS lib...)
function(dudi_add_folder_library name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT DEFINED DUDI_LAYER_${folder})
    message(FATAL_ERROR "src/${folder} has no layer in cmake/layers.txt")
  endif()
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
  set_target_properties(${name} PROPERTIES DUDI_LAYER ${DUDI_LAYER_${folder}} DUDI_FOLDER ${folder})
  set_property(GLOBAL APPEND PROPERTY DUDI_FOLDER_LIBRARIES ${name})
endfunction()

# Fails the configuration when a folder library links one of its own layer or above: the
# dependencies run one way, downwards. Called once every folder is added, so that links added
# after dudi_add_folder_library (cli.cmake) count too.
function(dudi_check_layers)
  get_property(libraries GLOBAL PROPERTY DUDI_FOLDER_LIBRARIES)
  foreach(library ${libraries})
    get_target_property(layer ${library} DUDI_LAYER)
    get_target_property(folder ${library} DUDI_FOLDER)
    set(links)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(found ${library} ${property})
      if(found)
        list(APPEND links ${found})
      endif()
    endforeach()
    foreach(link ${links})
      # Visibility and generator-expression wrappers of private links.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(NOT TARGET ${link})
        continue()
      endif()
      get_target_property(link_layer ${link} DUDI_LAYER)
      if(link_layer AND NOT link_layer LESS layer)
        get_target_property(link_folder ${link} DUDI_FOLDER)
        message(FATAL_ERROR "${library} (src/${folder}, layer ${layer}) links ${link} "
                            "(src/${link_folder}, layer ${link_layer}): dependencies run "
                            "downwards only (cmake/layers.txt)")
      endif()
    endforeach()
  endforeach()
endfunction()
