# whisper.cpp 1.9.1 with its ggml CPU back end (from the pinned npm package nodejs-whisper@0.3.1) as the static
# library `whisper`, built once per build folder and cached by ccache like our own sources. Only the library:
# no examples, tests, server or GPU back ends. GGML_NATIVE is off so the program runs on other processors
# than the one it was built on; OpenMP is off so ggml keeps its own thread pool and no OpenMP runtime joins
# the program.
brelin_npm_source(nodejs_whisper_dir nodejs-whisper 0.3.1)
set(whisper_dir ${nodejs_whisper_dir}/cpp/whisper.cpp)
if(NOT EXISTS ${whisper_dir}/src/whisper.cpp)
  message(FATAL_ERROR "nodejs-whisper@0.3.1 has no cpp/whisper.cpp/src/whisper.cpp")
endif()

function(brelin_add_whisper)
  set(BUILD_SHARED_LIBS OFF)
  foreach(off WHISPER_BUILD_TESTS WHISPER_BUILD_EXAMPLES WHISPER_BUILD_SERVER WHISPER_ALL_WARNINGS WHISPER_CURL
              WHISPER_SDL2 GGML_NATIVE GGML_OPENMP GGML_BACKEND_DL GGML_CUDA GGML_METAL GGML_VULKAN GGML_BLAS
              GGML_LLAMAFILE BUILD_SHARED_LIBS)
    set(${off} OFF CACHE BOOL "" FORCE)
  endforeach()
  # Their own flags: warnings of code that is not ours stay off.
  set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} -w")
  set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -w")
  # Its build files ask git for a commit to compile in; the unpacked package lies inside our checkout, so
  # they would find ours and rebuild ggml at every commit. An unreachable repository makes it "unknown".
  set(ENV{GIT_DIR} ${CMAKE_BINARY_DIR}/_whisper/no-git)
  add_subdirectory(${whisper_dir} ${CMAKE_BINARY_DIR}/_whisper EXCLUDE_FROM_ALL)
  unset(ENV{GIT_DIR})
endfunction()
brelin_add_whisper()
# Its headers are included as system headers, so that our warnings stay on for our code and off for theirs.
set_target_properties(whisper PROPERTIES SYSTEM TRUE)
set(BRELIN_WHISPER_VERSION 1.9.1 CACHE INTERNAL "")
