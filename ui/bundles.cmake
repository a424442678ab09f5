# The app pages' library bundles, made at build time from pinned npm packages (unpacked, never installed, so
# no package script runs) by esbuild, itself the pinned npm build of one exact version:
#   _synth.js          spessasynth_lib with spessasynth_core (the lib asks for "latest"), the global `SpessaSynth`
#   _synth_worklet.js  the synthesizer's audio-worklet processor as the package ships it
#   _openui.js         the OpenUI renderer of ui/openui/ with OpenUI lang-core and zod; the usage reporting's
#                      CI check ("ci-info") is an empty stand-in, and no `process` exists in a page, so the
#                      library never reports usage
#   app.js + js/bundled/  the host page's own modules (brelin_host_page_bundle, below)
# brelin_page_bundles(VAR) sets VAR to "frame/<name>=<path>" entries for the asset table; the staged folder
# ${CMAKE_BINARY_DIR}/ui-bundles is what the page tests load.
include(${CMAKE_SOURCE_DIR}/third_party/npm_source.cmake)

function(brelin_page_bundles var)
  brelin_npm_source(esbuild_dir @esbuild/linux-x64 0.25.12)
  brelin_npm_source(synth_lib_dir spessasynth_lib 4.3.14)
  brelin_npm_source(synth_core_dir spessasynth_core 4.3.20)
  brelin_npm_source(vorbis_dir stb-vorbis 0.0.6)
  brelin_npm_source(lang_core_dir @openuidev/lang-core 1.1.1)
  brelin_npm_source(zod_dir zod 4.1.12)
  set(esbuild ${esbuild_dir}/bin/esbuild)

  # esbuild resolves bare imports through node_modules: link the unpacked packages into one.
  set(modules ${CMAKE_BINARY_DIR}/_bundle/node_modules)
  file(MAKE_DIRECTORY ${modules}/@openuidev)
  foreach(pair "spessasynth_lib=${synth_lib_dir}" "spessasynth_core=${synth_core_dir}"
               "stb-vorbis=${vorbis_dir}" "@openuidev/lang-core=${lang_core_dir}" "zod=${zod_dir}")
    string(REGEX MATCH "^[^=]+" name "${pair}")
    string(REGEX REPLACE "^[^=]+=" "" source "${pair}")
    if(NOT EXISTS ${modules}/${name})
      file(CREATE_LINK ${source} ${modules}/${name} SYMBOLIC)
    endif()
  endforeach()
  file(WRITE ${modules}/ci-info/package.json "{\"name\":\"ci-info\",\"type\":\"module\",\"main\":\"index.js\"}\n")
  file(WRITE ${modules}/ci-info/index.js "export const id = null;\nexport const isCI = false;\n")

  set(stage ${CMAKE_BINARY_DIR}/ui-bundles)
  set(openui_dir ${CMAKE_SOURCE_DIR}/ui/openui)
  file(GLOB openui_sources CONFIGURE_DEPENDS ${openui_dir}/*.js ${openui_dir}/*.css)
  set(run_esbuild ${CMAKE_COMMAND} -E env NODE_PATH=${modules} ${esbuild})
  set(common --bundle --format=iife --minify --target=es2020 --platform=browser --preserve-symlinks
             --log-level=warning --legal-comments=none)
  add_custom_command(
    OUTPUT ${stage}/_synth.js
    COMMAND ${run_esbuild} ${modules}/spessasynth_lib/dist/index.js ${common} --global-name=SpessaSynth
            --outfile=${stage}/_synth.js
    DEPENDS ${synth_lib_dir}/dist/index.js
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/_bundle
    COMMENT "Bundling the synthesizer" VERBATIM)
  add_custom_command(
    OUTPUT ${stage}/_synth_worklet.js
    COMMAND ${CMAKE_COMMAND} -E copy ${synth_lib_dir}/dist/spessasynth_processor.min.js ${stage}/_synth_worklet.js
    DEPENDS ${synth_lib_dir}/dist/spessasynth_processor.min.js
    COMMENT "Staging the synthesizer's worklet" VERBATIM)
  add_custom_command(
    OUTPUT ${stage}/_openui.js
    COMMAND ${run_esbuild} ${openui_dir}/main.js ${common} --loader:.css=text
            --outfile=${stage}/_openui.js
    DEPENDS ${openui_sources} ${lang_core_dir}/dist/index.mjs
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/_bundle
    COMMENT "Bundling the OpenUI renderer" VERBATIM)
  set(${var} "frame/_synth.js=${stage}/_synth.js" "frame/_synth_worklet.js=${stage}/_synth_worklet.js"
             "frame/_openui.js=${stage}/_openui.js" PARENT_SCOPE)
endfunction()

# brelin_host_page_bundle(VAR): the host page's modules and document as the program serves them. Loaded one by
# one, the page's sixty-odd start-up modules arrive in waves, each found only when the one importing it has been
# read, while the web process is busy with the page's first layout; bundled, app.js names the few pieces that hold
# them, and the modules loaded later (a command's area, the intro) come as pieces of their own that share the
# start-up pieces, so no module ever runs twice. Nothing is renamed or minified: error reports keep readable
# names. VAR gets "app.js=..." (taking the place of ui/app.js), "js/bundled/=..." (the shared pieces), and the
# document with its sheets joined ("index.html=...", "css/index.css=..."). The page tests load the modules
# unbundled from ui/; the program's own start-up test loads the bundle.
function(brelin_host_page_bundle var)
  brelin_npm_source(esbuild_dir @esbuild/linux-x64 0.25.12)
  file(GLOB_RECURSE page_modules CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/js/*.js)
  set(stage ${CMAKE_BINARY_DIR}/ui-host-bundle)
  add_custom_command(
    OUTPUT ${stage}/app.js
    # Pieces are named by their content: a build's old pieces must not stay in the folder that is embedded.
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${esbuild_dir}/bin/esbuild ${CMAKE_SOURCE_DIR}/ui/app.js --bundle --format=esm --splitting
            --outdir=${stage} --entry-names=[name] --chunk-names=js/bundled/[name]-[hash] --charset=utf8
            --log-level=warning --legal-comments=none
    DEPENDS ${CMAKE_SOURCE_DIR}/ui/app.js ${page_modules}
    COMMENT "Bundling the host page's modules" VERBATIM)
  # The document itself, with its sheets joined (join_sheets.cmake).
  set(page_stage ${CMAKE_BINARY_DIR}/ui-host-page)
  file(GLOB page_sheets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/css/*.css)
  add_custom_command(
    OUTPUT ${page_stage}/index.html ${page_stage}/css/index.css
    COMMAND ${CMAKE_COMMAND} -DPAGE=${CMAKE_SOURCE_DIR}/ui/index.html -DOUT=${page_stage}
            -P ${CMAKE_SOURCE_DIR}/ui/join_sheets.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/ui/index.html ${page_sheets} ${CMAKE_SOURCE_DIR}/ui/join_sheets.cmake
    COMMENT "Joining the host page's style sheets" VERBATIM)
  set(${var} "app.js=${stage}/app.js" "js/bundled/=${stage}/js/bundled" "index.html=${page_stage}/index.html"
             "css/index.css=${page_stage}/css/index.css" PARENT_SCOPE)
endfunction()
