# The shared-data library's pins at work: a copy of the staged GUN files passes the check of ui/gun.cmake, and
# the same copy with one byte changed in any one file stops it with an error naming that file.
# cmake -DSTAGE=<ui-gun/vendor/gun> -DWORK=<scratch folder> -P gun_digests_test.cmake
set(gun_cmake ${CMAKE_CURRENT_LIST_DIR}/../gun.cmake)
include(${gun_cmake})

function(check_copy expect_ok changed)
  execute_process(COMMAND ${CMAKE_COMMAND} -DGUN_DIR=${WORK} -P ${gun_cmake}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the untouched files were refused: ${out}")
  endif()
  # CMake wraps its error at spaces, and where depends on the length of the folder's path: only words without
  # spaces are looked for, "/<file>" (no pinned name has a space) and the changed file's own digest.
  if(NOT expect_ok)
    file(SHA256 ${WORK}/${changed} digest)
    string(FIND "${out}" "/${changed}" named)
    string(FIND "${out}" "${digest}" digest_named)
    if(rc EQUAL 0 OR named EQUAL -1 OR digest_named EQUAL -1)
      message(FATAL_ERROR "a changed byte in ${changed} was not refused by name (exit ${rc}): ${out}")
    endif()
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(COPY ${STAGE}/ DESTINATION ${WORK})
check_copy(TRUE "")
set(checked 0)
foreach(pin IN LISTS BRELIN_GUN_FILES)
  string(REGEX REPLACE "=.*" "" file "${pin}")
  file(COPY_FILE ${WORK}/${file} ${WORK}/${file}.orig)
  # The byte in the middle of the file becomes "A" ("B" where it was "A").
  file(SIZE ${WORK}/${file} size)
  math(EXPR at "${size} / 2")
  file(READ ${WORK}/${file} byte OFFSET ${at} LIMIT 1 HEX)
  if(byte STREQUAL "41")
    set(other "B")
  else()
    set(other "A")
  endif()
  execute_process(COMMAND sh -c "printf '${other}' | dd of='${WORK}/${file}' bs=1 seek=${at} conv=notrunc 2>/dev/null"
                  RESULT_VARIABLE written)
  if(NOT written EQUAL 0)
    message(FATAL_ERROR "could not change a byte of ${file}")
  endif()
  check_copy(FALSE ${file})
  file(RENAME ${WORK}/${file}.orig ${WORK}/${file})
  math(EXPR checked "${checked} + 1")
endforeach()
check_copy(TRUE "")
file(REMOVE_RECURSE ${WORK})
message(STATUS "a changed byte refused by name in each of the ${checked} files")
