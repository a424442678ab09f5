# brelin_npm_source(VAR PACKAGE VERSION)
# Fetches PACKAGE@VERSION from the npm registry with `npm pack` (once per build folder) and unpacks it into
# ${CMAKE_BINARY_DIR}/_npm/PACKAGE-VERSION; VAR receives the folder of the unpacked package.
function(brelin_npm_source var package version)
  string(REPLACE "/" "_" safe "${package}")
  set(root ${CMAKE_BINARY_DIR}/_npm/${safe}-${version})
  if(NOT EXISTS ${root}/.unpacked)
    file(MAKE_DIRECTORY ${root})
    find_program(NPM_PROGRAM npm REQUIRED)
    execute_process(
      COMMAND ${NPM_PROGRAM} pack ${package}@${version} --silent --pack-destination ${root}
      WORKING_DIRECTORY ${root}
      OUTPUT_VARIABLE tarball OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not fetch ${package}@${version} from npm")
    endif()
    file(ARCHIVE_EXTRACT INPUT ${root}/${tarball} DESTINATION ${root})
    file(REMOVE ${root}/${tarball})
    file(TOUCH ${root}/.unpacked)
  endif()
  set(${var} ${root}/package PARENT_SCOPE)
endfunction()

# brelin_npm_check_files(DIR PINS): stops with an error naming the file unless every "FILE=SHA256" entry of
# PINS names a file under DIR whose SHA-256 is the pinned one. Run at every configuration, not only after
# unpacking, so that a byte changed in the unpacked folder later also stops the build.
function(brelin_npm_check_files dir pins)
  foreach(pin IN LISTS pins)
    string(REPLACE "=" ";" parts "${pin}")
    list(GET parts 0 file)
    list(GET parts 1 expected)
    if(NOT EXISTS ${dir}/${file})
      message(FATAL_ERROR "file missing from the unpacked package ${dir}: ${file}")
    endif()
    file(SHA256 ${dir}/${file} digest)
    if(NOT digest STREQUAL expected)
      message(FATAL_ERROR "${dir}/${file} has SHA-256 ${digest}, not the pinned ${expected}")
    endif()
  endforeach()
endfunction()
