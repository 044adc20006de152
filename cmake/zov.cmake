# Helpers shared by every CMakeLists of the project.

# zov_target_defaults(target): warnings, include paths of the whole tree.
function(zov_target_defaults target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${ZOV_WARNINGS}> $<$<COMPILE_LANGUAGE:C>:${ZOV_WARNINGS}>)
  target_include_directories(${target} PRIVATE
    ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
endfunction()

# zov_add_console_tool(name sources...): a Win32 console program in win32/.
function(zov_add_console_tool name)
  add_executable(${name} ${ARGN})
  zov_target_defaults(${name})
  target_link_libraries(${name} PRIVATE zovcore)
endfunction()

# zov_add_unit_test(name sources... [LIBS libs...]): a GoogleTest program
# linked against the program's own code, run under Wine by ctest.
function(zov_add_unit_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS} ${PROJECT_SOURCE_DIR}/tests/unit/testing.cpp)
  zov_target_defaults(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
  target_link_libraries(${name} PRIVATE zovcore ${ARG_LIBS} gtest_main gtest)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/unit)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# zov_add_program_folders(): every subfolder of the current folder that has
# a CMakeLists.txt is one program or library (tools/, peers/, bench/).
function(zov_add_program_folders)
  file(GLOB subdirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(d ${subdirs})
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
