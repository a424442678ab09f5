# Embeds PptxGenJS 4.0.1's single-file browser build (JSZip inside; from the pinned npm package, unpacked
# without install scripts, checked against its pinned digests like every unpacked package) into the program for
# the presentation engine.

# brelin_embed_pptxgenjs(TARGET): generates the text and adds it to TARGET.
function(brelin_embed_pptxgenjs target)
  include(${CMAKE_SOURCE_DIR}/third_party/npm_source.cmake)
  brelin_npm_source(pptxgenjs_dir pptxgenjs 4.0.1)
  set(bundle ${pptxgenjs_dir}/dist/pptxgen.bundle.js)
  if(NOT EXISTS ${bundle})
    message(FATAL_ERROR "pptxgenjs@4.0.1 has no dist/pptxgen.bundle.js")
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/pptx/embedded_pptxgenjs.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DHEADER=app/tools/exec/pptx_library.hpp -DNAMESPACE=brelin
            -DSINGLE_FN=embedded_pptxgenjs -DSINGLE_FILE=${bundle}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
    DEPENDS ${bundle} ${CMAKE_CURRENT_FUNCTION_LIST_FILE} ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
            ${CMAKE_SOURCE_DIR}/cmake/hex_array.cmake
    COMMENT "Embedding PptxGenJS"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
