# Shared libraries bound at their first call instead of at start-up. Pictures, the database connectors,
# speech and mail pull in dozens of libraries that the dynamic loader would otherwise open, relocate and
# bind before main() on every start, though most starts use none of them.
#
# brelin_lazy_library(NAME LIBRARY <file or shared library target> [FROM <imported target> [LINK_ONLY]])
# makes the target brelin_lazy_NAME, linked in place of the library: for each function the library exports,
# a stub of the same name (cmake/lazy_library.py) whose first call has the library loaded by its soname
# (cmake/lazy_library.cpp). FROM gives the library's pkg-config target, whose include folders, compile flags
# and other libraries are passed on as they are (LINK_ONLY: its other libraries alone, for a library whose
# headers only some sources see). The library's data cannot be reached through a stub: link
# directly any library whose variables the program uses. Other than on x86-64 the library is linked directly.

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  option(BRELIN_LAZY_LIBRARIES "Bind the libraries that start-up does not use at their first call" ON)
else()
  set(BRELIN_LAZY_LIBRARIES OFF)
endif()
if(BRELIN_LAZY_LIBRARIES)
  enable_language(ASM)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(BRELIN_NM NAMES nm HINTS ${CMAKE_NM} REQUIRED)
  find_program(BRELIN_READELF NAMES readelf HINTS ${CMAKE_READELF} REQUIRED)
  # The program no longer names these libraries, so the packages learn them here: one "soname path" a line.
  set(BRELIN_LAZY_LIST ${CMAKE_BINARY_DIR}/generated/lazy/libraries.txt)
  file(WRITE ${BRELIN_LAZY_LIST} "")
  add_library(brelin_lazy_loader STATIC ${CMAKE_CURRENT_LIST_DIR}/lazy_library.cpp)
  target_include_directories(brelin_lazy_loader PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(brelin_lazy_loader PRIVATE ${BRELIN_WARNINGS})
  target_link_libraries(brelin_lazy_loader PUBLIC ${CMAKE_DL_LIBS})
else()
  file(REMOVE ${CMAKE_BINARY_DIR}/generated/lazy/libraries.txt)
endif()

function(brelin_lazy_library name)
  cmake_parse_arguments(ARG "LINK_ONLY" "LIBRARY;FROM" "" ${ARGN})
  set(target brelin_lazy_${name})
  if(NOT BRELIN_LAZY_LIBRARIES)
    add_library(${target} INTERFACE)
    if(ARG_FROM AND ARG_LINK_ONLY)
      get_target_property(libraries ${ARG_FROM} INTERFACE_LINK_LIBRARIES)
      target_link_libraries(${target} INTERFACE ${libraries})
    else()
      target_link_libraries(${target} INTERFACE ${ARG_FROM} ${ARG_LIBRARY})
    endif()
    return()
  endif()

  set(file ${ARG_LIBRARY})
  if(TARGET ${ARG_LIBRARY})
    set(file $<TARGET_FILE:${ARG_LIBRARY}>)
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/lazy)
  add_custom_command(
    OUTPUT ${out}/${name}.S ${out}/${name}.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/lazy_library.py ${name} ${file}
            ${BRELIN_NM} ${BRELIN_READELF} ${out}/${name}.S ${out}/${name}.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/lazy_library.py ${ARG_LIBRARY}
    COMMENT "Stubs binding ${name} at its first call" VERBATIM)
  add_library(${target} STATIC ${out}/${name}.S ${out}/${name}.cpp)
  if(NOT TARGET ${ARG_LIBRARY})
    # For the check that the program has no longer any of them among its needed libraries, and for the
    # packages' dependencies.
    set_property(GLOBAL APPEND PROPERTY BRELIN_LAZY_LIBRARY_FILES ${file})
    execute_process(COMMAND ${BRELIN_READELF} -d ${file} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCH "Library soname: \\[([^]]+)\\]" soname "${dynamic}")
    get_filename_component(real ${file} REALPATH)
    file(APPEND ${BRELIN_LAZY_LIST} "${CMAKE_MATCH_1} ${real}\n")
  endif()
  target_link_libraries(${target} PRIVATE brelin_lazy_loader)

  if(ARG_FROM AND NOT ARG_LINK_ONLY)
    # The pkg-config target's include folders and flags, as they are.
    foreach(property INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_DEFINITIONS LINK_OPTIONS LINK_DIRECTORIES)
      get_target_property(value ${ARG_FROM} INTERFACE_${property})
      if(value)
        set_property(TARGET ${target} APPEND PROPERTY INTERFACE_${property} "${value}")
      endif()
    endforeach()
  endif()
  if(ARG_FROM)
    # Its libraries but the stubbed one.
    get_target_property(libraries ${ARG_FROM} INTERFACE_LINK_LIBRARIES)
    get_filename_component(real ${ARG_LIBRARY} REALPATH)
    foreach(library IN LISTS libraries)
      get_filename_component(real_library "${library}" REALPATH)
      if(library AND NOT real_library STREQUAL real)
        target_link_libraries(${target} INTERFACE "${library}")
      endif()
    endforeach()
  endif()
endfunction()
