# GUN and its SEA layer for the page's shared data, unpacked from the pinned npm package at configure time
# (never committed) and embedded as vendor/gun/: the core, SEA and the IndexedDB store (radix, radisk, store,
# rindexed), loaded by the page as plain scripts when shared data is first needed.
# brelin_page_gun(VAR) sets VAR to "vendor/gun/<file>=<path>" entries for the asset table; the staged folder
# ${CMAKE_BINARY_DIR}/ui-gun is what the page-test hosts serve.
include(${CMAKE_SOURCE_DIR}/third_party/npm_source.cmake)

function(brelin_page_gun var)
  brelin_npm_source(gun_dir gun 0.2020.1241)
  set(stage ${CMAKE_BINARY_DIR}/ui-gun/vendor/gun)
  set(entries)
  foreach(file gun.js sea.js lib/radix.js lib/radisk.js lib/store.js lib/rindexed.js LICENSE.md)
    if(NOT EXISTS ${gun_dir}/${file})
      message(FATAL_ERROR "file missing from the gun npm package: ${file}")
    endif()
    configure_file(${gun_dir}/${file} ${stage}/${file} COPYONLY)
    list(APPEND entries "vendor/gun/${file}=${stage}/${file}")
  endforeach()
  set(${var} ${entries} PARENT_SCOPE)
endfunction()
