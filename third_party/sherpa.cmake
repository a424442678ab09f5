# sherpa-onnx's text-to-speech C API as the prebuilt libraries of the pinned npm package
# sherpa-onnx-linux-x64@2.0.3: libsherpa-onnx-c-api.so (whose RPATH is $ORIGIN) and libonnxruntime.so, copied
# side by side next to the program, which opens the first at run time.
brelin_npm_source(sherpa_onnx_dir sherpa-onnx-linux-x64 2.0.3)
foreach(library libsherpa-onnx-c-api.so libonnxruntime.so)
  if(NOT EXISTS ${sherpa_onnx_dir}/${library})
    message(FATAL_ERROR "sherpa-onnx-linux-x64@2.0.3 has no ${library}")
  endif()
  file(COPY ${sherpa_onnx_dir}/${library} DESTINATION ${CMAKE_BINARY_DIR}/app)
endforeach()
set(BRELIN_SHERPA_LIBRARY ${CMAKE_BINARY_DIR}/app/libsherpa-onnx-c-api.so CACHE INTERNAL "")
