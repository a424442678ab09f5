# Embeds the prompt coach's rule file and its language files into the program. The language list and its
# order are part of how texts are looked up, so they are kept here, next to the files; a missing file stops
# the build.

set(BRELIN_COACH_LANGUAGES en de es fr nl pt pt-br)

# brelin_embed_coach(TARGET): generates the table and adds it to TARGET.
function(brelin_embed_coach target)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(out ${CMAKE_BINARY_DIR}/generated/coach/embedded_coach.cpp)
  set(files)
  foreach(lang IN LISTS BRELIN_COACH_LANGUAGES)
    if(NOT EXISTS ${dir}/${lang}.toml)
      message(FATAL_ERROR "core/coach/${lang}.toml is missing")
    endif()
    list(APPEND files ${dir}/${lang}.toml)
  endforeach()
  string(REPLACE ";" "," keys "${BRELIN_COACH_LANGUAGES}")
  string(REPLACE ";" "," file_list "${files}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DHEADER=core/coach/embedded.hpp -DNAMESPACE=brelin::coach
            -DSINGLE_FN=embedded_rule_file -DSINGLE_FILE=${dir}/rules.toml
            -DTABLE_FN=embedded_languages -DTABLE_TYPE=EmbeddedLanguage -DKEYS=${keys} -DFILES=${file_list}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
    DEPENDS ${dir}/rules.toml ${files} ${dir}/embed.cmake ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
            ${CMAKE_SOURCE_DIR}/cmake/hex_array.cmake
    COMMENT "Embedding the prompt coach's rules"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
