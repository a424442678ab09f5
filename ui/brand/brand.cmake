# The launch-ceremony page, put together at build time: its template with Anton, Geist and the soundtrack as
# data URLs. The soundtrack is rendered from its score with sox and encoded with lame (scripts/deps.sh).
# brelin_brand_page(VAR FONTS_DIR) sets VAR to the asset-table entry of the page; the page is also staged in
# ${CMAKE_BINARY_DIR}/ui-brand/brand for the page-test host.
function(brelin_brand_page var fonts_dir)
  set(src ${CMAKE_SOURCE_DIR}/ui/brand/src)
  set(stage ${CMAKE_BINARY_DIR}/ui-brand/brand)
  find_program(SOX_PROGRAM sox REQUIRED)
  find_program(LAME_PROGRAM lame REQUIRED)
  add_custom_command(OUTPUT ${stage}/soundtrack.mp3
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
                     COMMAND bash ${src}/render-soundtrack.sh ${src}/soundtrack.score ${stage}/soundtrack.mp3
                     DEPENDS ${src}/render-soundtrack.sh ${src}/soundtrack.score
                     COMMENT "Rendering the launch-ceremony soundtrack" VERBATIM)
  add_custom_command(OUTPUT ${stage}/launch-ceremony.html
                     COMMAND bash ${src}/assemble.sh ${src}/launch-ceremony.html ${fonts_dir}/anton-latin-400.woff2
                             ${fonts_dir}/Geist-wght.ttf ${stage}/soundtrack.mp3 ${stage}/launch-ceremony.html
                     DEPENDS ${src}/assemble.sh ${src}/launch-ceremony.html ${stage}/soundtrack.mp3
                             ${fonts_dir}/anton-latin-400.woff2 ${fonts_dir}/Geist-wght.ttf
                     COMMENT "Assembling the launch-ceremony page" VERBATIM)
  set(${var} "brand/launch-ceremony.html=${stage}/launch-ceremony.html" PARENT_SCOPE)
endfunction()

# The tray's picture of the mark, drawn at build time (cmake/mark_png.cpp) so the program needs no SVG renderer
# for it. brelin_tray_mark(VAR) sets VAR to its asset-table entry.
function(brelin_tray_mark var)
  pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
  add_executable(brelin_mark_png ${CMAKE_SOURCE_DIR}/cmake/mark_png.cpp)
  target_link_libraries(brelin_mark_png PRIVATE PkgConfig::CAIRO)
  set(mark ${CMAKE_SOURCE_DIR}/ui/brand/brelin-mark.svg)
  set(out ${CMAKE_BINARY_DIR}/ui-brand/brand/brelin-mark.png)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/ui-brand/brand
                     COMMAND brelin_mark_png ${mark} ${out} 64
                     DEPENDS brelin_mark_png ${mark}
                     COMMENT "Drawing the tray's mark" VERBATIM)
  set(${var} "brand/brelin-mark.png=${out}" PARENT_SCOPE)
endfunction()
