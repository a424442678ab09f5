# Every npm package the build unpacks, pinned twice: the SHA-256 of the package's tarball as the registry serves
# it (its "dist.integrity" names the same file by SHA-512), checked before anything is unpacked, and the SHA-256
# of the unpacked tree (brelin_npm_tree_digest: every file's path and SHA-256), checked at every configuration.
# Their code runs in the host page (which holds the IPC token), in app pages, in the program itself, or builds
# one of those (esbuild), so a package that is not listed here is refused, and one changed, added or removed
# file stops the build.
#   "PACKAGE@VERSION=TARBALL_SHA256=TREE_SHA256"
set(BRELIN_NPM_PINS
    "@esbuild/linux-x64@0.25.12=f7efc127658a108dcda9d4210b01804ee8f5d6b3acbd6d63f20aa51d3b50bd5f=315f625034fd8a84188cb26ae56836858c342cf3f045bf89741ed6bbf44a5851"
    "spessasynth_lib@4.3.14=44912872fa9c1ce8c132f3259b7af4813f0a31f85bd83b6ee010b1c960069072=194ec074c2cfd1937ff802a31a1c077b7cf6e1f3e2f34ed1b2543a83249c4e09"
    "spessasynth_core@4.3.20=6fc6488801b6eb0c04753bbc4cfcbd2754ea42dab74f441dca71cce91aa3f83d=99939b9f845211803e02273bbf2536b0ec035ed42483d4a3ae766b965eb7f7dd"
    "stb-vorbis@0.0.6=c9b539e71303f17bfb2fbcfd546fa905d1e25b045a3bd15454e6caf072f52659=4506bb808f1b94512fb6c8e30b09e7657cafa2475783d0b6c475f44d44cbb2a5"
    "@openuidev/lang-core@1.1.1=5523e015342aa0df1c89bd94edf66b255c10090465a92ff9d9daa24112e8e8a3=a71828d61df62347fb82b817e41c96927689011e5807775095eef8982ebd979b"
    "zod@4.1.12=2ef9d7a7d822b059c9bd21f87caa4fdc48220d437353678984df942fb67b43fa=05023ee8234fa89d6eb7256124caa14d6a73a2be57dbd9a3f68e1f6ed7b1444d"
    "three@0.128.0=df6a5d06dcd9a361831669f1b6dd081b2a43f9933d7b16de532417cc8d7c6153=3ef6a28ea8822be02a1f5cb6a7cf8d6d9f950df586970d10bb00827793e5501b"
    "geist@1.7.2=88cbfaca51646078f3172802643691bb8fe2df15ca4c455b1b101e49b7d469a6=5525cf762fdf9cd2a3af5ffa839a79e2fdfa8da22bd221d04603bbc84aac847f"
    "@fontsource/anton@5.3.0=796d0b1b7a503636458c0869ef9993659411c86443a4e4e7555ead4b29293db4=a2817e3d3f329f2eaf500cea6a4bfae36decb93444b8bcabe02480fdce2607cc"
    "sherpa-onnx-linux-x64@2.0.3=7db826dabf368aacc5bb63a918948d5aff206d01730c1153e5918ba67d705880=e1ec2fcf18be3bc6c8d691bf6b14f8c87c268735196a726324c7141cc8d8261c"
    "nodejs-whisper@0.3.1=92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37=3a71404529ff41c961852e19f2f90535ce8fb33ceca8c9dc60258e2e232a8301"
    "qjsc@0.3.0=4a9ed1852b334d842d5dac42d1782817ae26310b448de39532451fd45c9ba0ee=4e91b755b28a5e1d3224ee530b65e523149f04c5b51e6259ddbba538dde23f25"
    "pptxgenjs@4.0.1=305e8870cc03c4402efb99d4a62cb73f611af64998b8988915d6c65b7fe7a5f0=667131c4b50f5120a64c8e5da0297810c5cbfd46f6dc2a759e99e3fafa305d7e"
    "gun@0.2020.1241=b90a4fff65aa31f5112279dc6eba564e2976319ffa92be02ff1f1107d7430557=925bc698ec05d6525700c672c31afe7f8c0c2cb2bfa91c3cfe682154a85c42d6")

# brelin_npm_pin(PACKAGE VERSION TARBALL_VAR TREE_VAR): the two pinned digests; stops when there are none.
function(brelin_npm_pin package version tarball_var tree_var)
  foreach(pin IN LISTS BRELIN_NPM_PINS)
    if(pin MATCHES "^(.+)@([^@=]+)=([0-9a-f]+)=([0-9a-f]+)$" AND CMAKE_MATCH_1 STREQUAL package
       AND CMAKE_MATCH_2 STREQUAL version)
      set(${tarball_var} ${CMAKE_MATCH_3} PARENT_SCOPE)
      set(${tree_var} ${CMAKE_MATCH_4} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${package}@${version} has no pinned digests in third_party/npm_source.cmake")
endfunction()

# brelin_npm_tree_listing(DIR VAR): one "PATH SHA256" line per file under DIR, in path order.
function(brelin_npm_tree_listing dir var)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  list(SORT files)
  set(listing "")
  foreach(file IN LISTS files)
    file(SHA256 ${dir}/${file} digest)
    string(APPEND listing "${file} ${digest}\n")
  endforeach()
  set(${var} "${listing}" PARENT_SCOPE)
endfunction()

# brelin_npm_tree_digest(DIR VAR): the SHA-256 of DIR's listing.
function(brelin_npm_tree_digest dir var)
  brelin_npm_tree_listing(${dir} listing)
  string(SHA256 digest "${listing}")
  set(${var} ${digest} PARENT_SCOPE)
endfunction()

# brelin_npm_check_tarball(FILE PACKAGE VERSION): stops unless FILE is the pinned tarball.
function(brelin_npm_check_tarball tarball package version)
  brelin_npm_pin(${package} ${version} expected tree)
  file(SHA256 ${tarball} digest)
  if(NOT digest STREQUAL expected)
    message(FATAL_ERROR "the npm tarball of ${package}@${version} has SHA-256 ${digest}, not the pinned ${expected}")
  endif()
endfunction()

# brelin_npm_check_tree(ROOT PACKAGE VERSION): stops unless ROOT/package is the pinned tree. The listing written
# when the checked tarball was unpacked (ROOT/files.sha256) names the files that differ.
function(brelin_npm_check_tree root package version)
  brelin_npm_pin(${package} ${version} tarball expected)
  brelin_npm_tree_listing(${root}/package listing)
  string(SHA256 digest "${listing}")
  if(digest STREQUAL expected)
    return()
  endif()
  set(differ "")
  if(EXISTS ${root}/files.sha256)
    file(READ ${root}/files.sha256 unpacked)
    string(REPLACE "\n" ";" now_lines "${listing}")
    string(REPLACE "\n" ";" then_lines "${unpacked}")
    set(now_only ${now_lines})
    list(REMOVE_ITEM now_only ${then_lines})
    set(then_only ${then_lines})
    list(REMOVE_ITEM then_only ${now_lines})
    foreach(line IN LISTS now_only then_only)
      string(REGEX REPLACE " [0-9a-f]+$" "" file "${line}")
      list(APPEND differ ${file})
    endforeach()
    list(REMOVE_DUPLICATES differ)
    list(JOIN differ ", " differ)
    set(differ " (changed, added or removed: ${differ})")
  endif()
  message(FATAL_ERROR "the unpacked ${package}@${version} in ${root}/package is not the pinned tree${differ}; "
                      "delete ${root} to unpack it again")
endfunction()

# brelin_npm_source(VAR PACKAGE VERSION)
# Fetches PACKAGE@VERSION from the npm registry with `npm pack` (once per build folder), checks the tarball and
# unpacks it into ${CMAKE_BINARY_DIR}/_npm/PACKAGE-VERSION; VAR receives the folder of the unpacked package. The
# tree is checked at every configuration, and every file and folder of it is a configuration input, so a later
# change to it configures again and stops the build.
function(brelin_npm_source var package version)
  string(REPLACE "/" "_" safe "${package}")
  set(root ${CMAKE_BINARY_DIR}/_npm/${safe}-${version})
  # A folder unpacked before its files were listed is unpacked again, so that the listing names what differs.
  if(NOT EXISTS ${root}/.unpacked OR NOT EXISTS ${root}/files.sha256)
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root})
    find_program(NPM_PROGRAM npm REQUIRED)
    execute_process(
      COMMAND ${NPM_PROGRAM} pack ${package}@${version} --silent --pack-destination ${root}
      WORKING_DIRECTORY ${root}
      OUTPUT_VARIABLE tarball OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not fetch ${package}@${version} from npm")
    endif()
    brelin_npm_check_tarball(${root}/${tarball} ${package} ${version})
    file(ARCHIVE_EXTRACT INPUT ${root}/${tarball} DESTINATION ${root})
    file(REMOVE ${root}/${tarball})
    brelin_npm_tree_listing(${root}/package listing)
    file(WRITE ${root}/files.sha256 "${listing}")
    file(TOUCH ${root}/.unpacked)
  endif()
  get_property(checked GLOBAL PROPERTY brelin_npm_checked_${safe}_${version})
  if(NOT checked)
    brelin_npm_check_tree(${root} ${package} ${version})
    file(GLOB_RECURSE inputs LIST_DIRECTORIES true ${root}/package/*)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${root}/package ${inputs})
    set_property(GLOBAL PROPERTY brelin_npm_checked_${safe}_${version} TRUE)
  endif()
  set(${var} ${root}/package PARENT_SCOPE)
endfunction()

# As a script:
#   cmake -DNPM_TREE=<folder> -P npm_source.cmake           prints the tree digest of the folder
#   cmake -DNPM_CHECK=<root> -DNPM_PACKAGE=<name> -DNPM_VERSION=<version> [-DNPM_TARBALL=<file>] -P npm_source.cmake
#                                                            checks <root>/package (and the tarball) against the pins
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DEFINED NPM_TREE)
    brelin_npm_tree_digest(${NPM_TREE} digest)
    message(STATUS "${digest}")
  endif()
  if(DEFINED NPM_TARBALL)
    brelin_npm_check_tarball(${NPM_TARBALL} ${NPM_PACKAGE} ${NPM_VERSION})
  endif()
  if(DEFINED NPM_CHECK)
    brelin_npm_check_tree(${NPM_CHECK} ${NPM_PACKAGE} ${NPM_VERSION})
  endif()
endif()
