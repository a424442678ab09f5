# Embeds the built-in design-system catalogue (core/design-systems.json) into the program.

# brelin_embed_design_systems(TARGET): generates the text and adds it to TARGET.
function(brelin_embed_design_systems target)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(out ${CMAKE_BINARY_DIR}/generated/design/embedded_design_systems.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DHEADER=core/design_embedded.hpp -DNAMESPACE=brelin::design
            -DSINGLE_FN=embedded_design_systems -DSINGLE_FILE=${dir}/design-systems.json
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
    DEPENDS ${dir}/design-systems.json ${dir}/design_systems.cmake ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cmake
            ${CMAKE_SOURCE_DIR}/cmake/hex_array.cmake
    COMMENT "Embedding the built-in design systems"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
