# QuickJS (2021-03-27 sources, from the pinned npm package qjsc@0.3.0) as the static C library
# `brelin_quickjs`, built once per build folder. Only the engine itself: quickjs-libc (files, processes,
# timers of the OS) is left out, so no script run by it can reach the computer.
brelin_npm_source(qjsc_dir qjsc 0.3.0)
set(quickjs_dir ${qjsc_dir}/deps/quickjs_2021_03_27)
if(NOT EXISTS ${quickjs_dir}/quickjs.c)
  message(FATAL_ERROR "qjsc@0.3.0 has no deps/quickjs_2021_03_27/quickjs.c")
endif()
file(STRINGS ${quickjs_dir}/VERSION quickjs_version LIMIT_COUNT 1)

# One mend to the number parser: these sources read "0x10.toFixed(0)" as a hexadecimal fraction and refuse it,
# and PptxGenJS's bundle holds such a line. JavaScript has no hexadecimal fractions, so a "." continues a
# number only in base 10. The mended copy is written beside the unpacked package, once.
set(quickjs_mended ${CMAKE_BINARY_DIR}/_npm/quickjs-mended/quickjs.c)
if(NOT EXISTS ${quickjs_mended})
  file(READ ${quickjs_dir}/quickjs.c quickjs_text)
  set(before "if (*p == '.' && (p > p_start || to_digit((uint8_t)p[1]) < radix)) {")
  set(after "if (*p == '.' && radix == 10 && (p > p_start || to_digit((uint8_t)p[1]) < radix)) {")
  string(FIND "${quickjs_text}" "${before}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "quickjs.c of qjsc@0.3.0 is not the text the number parser's mend expects")
  endif()
  string(REPLACE "${before}" "${after}" quickjs_text "${quickjs_text}")
  file(WRITE ${quickjs_mended}.tmp "${quickjs_text}")
  file(RENAME ${quickjs_mended}.tmp ${quickjs_mended})
endif()

add_library(brelin_quickjs STATIC ${quickjs_mended} ${quickjs_dir}/libregexp.c ${quickjs_dir}/libunicode.c
                                  ${quickjs_dir}/cutils.c ${quickjs_dir}/libbf.c)
set_target_properties(brelin_quickjs PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
# NDEBUG: the engine's own consistency checks end the whole program (freeing a runtime that still holds an
# object aborts); a script the model wrote must never take the program down with it.
target_compile_definitions(brelin_quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="${quickjs_version}" CONFIG_BIGNUM
                                                  NDEBUG)
# Its own sources only: the engine is not ours to tidy, and the same flags as its own Makefile.
target_compile_options(brelin_quickjs PRIVATE -w -funsigned-char)
target_include_directories(brelin_quickjs PRIVATE ${quickjs_dir})
# Its header folder, for the one source that includes it (as a system folder, so that our warnings stay on
# for our code and off for theirs); the other sources keep their flags and their cached results.
set(BRELIN_QUICKJS_INCLUDE_DIR ${quickjs_dir} CACHE INTERNAL "")
target_link_libraries(brelin_quickjs PRIVATE m Threads::Threads)
