# Embeds the built-in prompt catalogue into the program: recipes.toml and the block texts of blocks/, in the
# order of the block table below (that order is part of how prompt texts are matched back to blocks, so it is
# kept here, next to the files, and a missing file stops the build).

set(BRELIN_PROMPT_BLOCK_IDS
    asking-questions asking-questions-original building-the-interface building-the-interface-original
    calculators-and-converters charts-and-dashboards chat citations connectors connectors-original databases
    databases-original design-systems design-systems-original email email-original fixing-errors
    fixing-errors-original fixing-reported-errors fixing-reported-errors-original games how-to-respond
    how-to-respond-original intro invites learning-and-the-real-world microphone-and-camera more-than-one-window
    multiple-windows music-and-audio openui powerpoint powerpoint-original presentations presentations-original
    separate-windows separate-windows-original shared-folders shared-folders-original shared-page-data
    shared-page-data-original speech stored-files stored-files-original the-ui-kit the-ui-kit-original themes
    themes-original brelin-bridge brelin-bridge-original web-news-and-video windows windows-original your-tools
    your-tools-original)

# brelin_embed_prompts(TARGET): generates the table and adds it to TARGET.
function(brelin_embed_prompts target)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(out ${CMAKE_BINARY_DIR}/generated/prompts/embedded_prompts.cpp)
  set(files)
  foreach(id IN LISTS BRELIN_PROMPT_BLOCK_IDS)
    if(NOT EXISTS ${dir}/blocks/${id}.md)
      message(FATAL_ERROR "core/prompts/blocks/${id}.md is missing")
    endif()
    list(APPEND files ${dir}/blocks/${id}.md)
  endforeach()
  string(REPLACE ";" "," keys "${BRELIN_PROMPT_BLOCK_IDS}")
  string(REPLACE ";" "," file_list "${files}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DHEADER=core/prompts/embedded.hpp -DNAMESPACE=brelin::prompts
            -DSINGLE_FN=embedded_recipes -DSINGLE_FILE=${dir}/recipes.toml
            -DTABLE_FN=embedded_blocks -DTABLE_TYPE=EmbeddedBlock -DKEYS=${keys} -DFILES=${file_list}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
    DEPENDS ${dir}/recipes.toml ${files} ${dir}/embed.cmake ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
            ${CMAKE_SOURCE_DIR}/cmake/hex_array.cmake
    COMMENT "Embedding the built-in prompts"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})

  # The prompt test's report page, a lone text.
  set(page_out ${CMAKE_BINARY_DIR}/generated/prompts/embedded_prompt_test.cpp)
  add_custom_command(
    OUTPUT ${page_out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${page_out} -DHEADER=core/prompts/embedded.hpp -DNAMESPACE=brelin::prompts
            -DSINGLE_FN=embedded_prompt_test_page -DSINGLE_FILE=${dir}/prompt_test.html
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
    DEPENDS ${dir}/prompt_test.html ${dir}/embed.cmake ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
            ${CMAKE_SOURCE_DIR}/cmake/hex_array.cmake
    COMMENT "Embedding the prompt test report page"
    VERBATIM)
  target_sources(${target} PRIVATE ${page_out})
endfunction()
