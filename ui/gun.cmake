# GUN and its SEA layer for the page's shared data, unpacked from the pinned npm package at configure time
# (never committed) and embedded as vendor/gun/: the core, SEA and the IndexedDB store (radix, radisk, store,
# rindexed), loaded by the page as plain scripts when shared data is first needed. They run in the host page,
# which holds the IPC token and the account's key pair; like every unpacked package, the whole tree is checked
# against its pinned digests (third_party/npm_source.cmake) at each configuration.
# brelin_page_gun(VAR) sets VAR to "vendor/gun/<file>=<path>" entries for the asset table; the staged folder
# ${CMAKE_BINARY_DIR}/ui-gun is what the page-test hosts serve.
include(${CMAKE_CURRENT_LIST_DIR}/../third_party/npm_source.cmake)

set(BRELIN_GUN_FILES gun.js sea.js lib/radix.js lib/radisk.js lib/store.js lib/rindexed.js LICENSE.md)

function(brelin_page_gun var)
  brelin_npm_source(gun_dir gun 0.2020.1241)
  set(stage ${CMAKE_BINARY_DIR}/ui-gun/vendor/gun)
  set(entries)
  foreach(file IN LISTS BRELIN_GUN_FILES)
    configure_file(${gun_dir}/${file} ${stage}/${file} COPYONLY)
    list(APPEND entries "vendor/gun/${file}=${stage}/${file}")
  endforeach()
  set(${var} ${entries} PARENT_SCOPE)
endfunction()
