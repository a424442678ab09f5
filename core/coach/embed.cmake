# Embeds the prompt coach's rule file and its language files into the program. The language list and its
# order are part of how texts are looked up, so they are kept here, next to the files; a missing file stops
# the build.

set(BRELIN_COACH_LANGUAGES en de es fr nl pt pt-br)

# brelin_embed_coach(TARGET): generates the table and adds it to TARGET.
function(brelin_embed_coach target)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(out ${CMAKE_BINARY_DIR}/generated/coach/embedded_coach.cpp)
  set(inputs ${dir}/rules.toml)
  foreach(lang IN LISTS BRELIN_COACH_LANGUAGES)
    if(NOT EXISTS ${dir}/${lang}.toml)
      message(FATAL_ERROR "core/coach/${lang}.toml is missing")
    endif()
    list(APPEND inputs ${dir}/${lang}.toml)
  endforeach()
  string(REPLACE ";" "," langs "${BRELIN_COACH_LANGUAGES}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -DLANGS=${langs} -P ${dir}/embed_write.cmake
    DEPENDS ${inputs} ${dir}/embed_write.cmake ${dir}/embed.cmake ${CMAKE_SOURCE_DIR}/cmake/hex_array.cmake
    COMMENT "Embedding the prompt coach's rules"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
