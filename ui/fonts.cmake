# The host page's two shipped fonts, unpacked from pinned npm packages at configure time (never committed):
# Geist's variable TTF and Anton's latin, latin-ext and vietnamese WOFF2 files, each with its licence text.
# brelin_page_fonts(VAR) sets VAR to "fonts/<name>=<absolute path>" entries for the asset table; the staged
# folder ${CMAKE_BINARY_DIR}/ui-fonts/fonts is what the page-test hosts serve.
include(${CMAKE_SOURCE_DIR}/third_party/npm_source.cmake)

function(brelin_page_fonts var)
  brelin_npm_source(geist_dir geist 1.7.2)
  brelin_npm_source(anton_dir @fontsource/anton 5.3.0)
  set(pairs
      "Geist-wght.ttf=${geist_dir}/dist/fonts/geist-sans/Geist-Variable.ttf"
      "Geist-OFL.txt=${geist_dir}/LICENSE.txt"
      "Anton-OFL.txt=${anton_dir}/LICENSE")
  foreach(subset latin latin-ext vietnamese)
    list(APPEND pairs "anton-${subset}-400.woff2=${anton_dir}/files/anton-${subset}-400-normal.woff2")
  endforeach()
  set(stage ${CMAKE_BINARY_DIR}/ui-fonts/fonts)
  set(entries)
  foreach(pair IN LISTS pairs)
    string(REGEX MATCH "^[^=]+" name "${pair}")
    string(REGEX REPLACE "^[^=]+=" "" source "${pair}")
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "font file missing from its npm package: ${source}")
    endif()
    configure_file(${source} ${stage}/${name} COPYONLY)
    list(APPEND entries "fonts/${name}=${stage}/${name}")
  endforeach()
  set(${var} ${entries} PARENT_SCOPE)
endfunction()
