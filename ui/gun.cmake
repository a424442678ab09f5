# GUN and its SEA layer for the page's shared data, unpacked from the pinned npm package at configure time
# (never committed) and embedded as vendor/gun/: the core, SEA and the IndexedDB store (radix, radisk, store,
# rindexed), loaded by the page as plain scripts when shared data is first needed. They run in the host page,
# which holds the IPC token and the account's key pair, so every file is checked against its pinned SHA-256
# at each configuration and the build stops on any difference.
# brelin_page_gun(VAR) sets VAR to "vendor/gun/<file>=<path>" entries for the asset table; the staged folder
# ${CMAKE_BINARY_DIR}/ui-gun is what the page-test hosts serve.
# As a script, `cmake -DGUN_DIR=<folder> -P gun.cmake` checks the files in that folder only.
include(${CMAKE_CURRENT_LIST_DIR}/../third_party/npm_source.cmake)

set(BRELIN_GUN_FILES
    gun.js=d5aab0391760193b07730f17f7231ad9cbefb481c4488c07e03e33e6b2ab3501
    sea.js=9718dd5d1f676e5cf32b003d1603b88a961fe70c1447e4fd7785e994d086ff1c
    lib/radix.js=d22a416342be303f8c0b22974e8efe39027d70b26643fe688bbf3a3f7b4d2e26
    lib/radisk.js=d2cd92bb98dbcd274f7d2cae330eeb995feef6f232238648989075df5f46f05d
    lib/store.js=4073bfcf13109ba39486e5c6d0d962ff31fb629f2c731f104c9eff77256350fe
    lib/rindexed.js=feca46b114c423fd0141f6d048304ab23e2ebe9ecbf94aa1bb171b161a8b08a3
    LICENSE.md=9b9c87e1851c79657b600fdff3928c98965cbd124554815cd9b198605e3da348)

function(brelin_page_gun var)
  brelin_npm_source(gun_dir gun 0.2020.1241)
  brelin_npm_check_files(${gun_dir} "${BRELIN_GUN_FILES}")
  set(stage ${CMAKE_BINARY_DIR}/ui-gun/vendor/gun)
  set(entries)
  foreach(pin IN LISTS BRELIN_GUN_FILES)
    string(REGEX REPLACE "=.*" "" file "${pin}")
    configure_file(${gun_dir}/${file} ${stage}/${file} COPYONLY)
    list(APPEND entries "vendor/gun/${file}=${stage}/${file}")
  endforeach()
  set(${var} ${entries} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED GUN_DIR)
  brelin_npm_check_files(${GUN_DIR} "${BRELIN_GUN_FILES}")
endif()
