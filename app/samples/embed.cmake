# Embeds the sample apps, the tutorial's page and the 3D library the tutorial inlines (three.js r128, from the
# pinned npm package) into the program.

set(BRELIN_SAMPLE_PAGES fireworks cat-catch loan split solar-system)

# brelin_embed_samples(TARGET): generates the table and adds it to TARGET.
function(brelin_embed_samples target)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  include(${CMAKE_SOURCE_DIR}/third_party/npm_source.cmake)
  brelin_npm_source(three_dir three 0.128.0)
  set(three ${three_dir}/build/three.min.js)
  if(NOT EXISTS ${three})
    message(FATAL_ERROR "three@0.128.0 has no build/three.min.js")
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/samples/embedded_samples.cpp)
  set(files)
  foreach(page IN LISTS BRELIN_SAMPLE_PAGES)
    list(APPEND files ${dir}/${page}.html)
  endforeach()
  string(REPLACE ";" "," keys "${BRELIN_SAMPLE_PAGES}")
  string(REPLACE ";" "," file_list "${files}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DHEADER=app/samples/embedded.hpp -DNAMESPACE=brelin::samples
            -DSINGLE_FN=embedded_three_js -DSINGLE_FILE=${three}
            -DTABLE_FN=embedded_pages -DTABLE_TYPE=EmbeddedPage -DKEYS=${keys} -DFILES=${file_list}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
    DEPENDS ${three} ${files} ${dir}/embed.cmake ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
            ${CMAKE_SOURCE_DIR}/cmake/hex_array.cmake
    COMMENT "Embedding the sample apps"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
