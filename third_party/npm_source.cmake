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
