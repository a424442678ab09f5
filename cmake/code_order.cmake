# Code laid out by first use. A start runs under a tenth of the program's code, spread over most of it; the
# kernel reads and keeps mapped a whole stretch of the program file around each page it runs, so a start held
# most of the code resident. Compiled with a section per function (BRELIN_CODE_LAYOUT_OPTIONS), the
# functions a list names are laid together at the front of the code, the start's static constructors with them.
#
# brelin_code_order(TARGET LIST): LIST holds one function a line by its symbol name (lines starting with # are
# notes), as scripts/startup-code-order.py writes it. A name that matches no function is ignored, so a stale
# list costs memory, never the link; a linker without INSERT scripts links in its own order.
#
# The same script lays the read-only data of the files compiled into the program (the generated sources named
# embedded_*: the page folder, the samples, the prompts, the presentation library) after all of the program's
# other read-only data, the page folder's first. Spread among the program's own constants, they filled the
# stretches the kernel maps around each constant a start reads; after them, only the front of the page folder's
# values (what a start serves, see app/CMakeLists.txt) lies next to the program's own.
set(BRELIN_CODE_LAYOUT_OPTIONS -ffunction-sections)

include(CheckLinkerFlag)

function(brelin_code_order target list)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  # A function's section is ".text." and its name; other characters would not be a name of ours.
  file(STRINGS ${list} names REGEX "^[A-Za-z0-9_.$]+$")
  list(TRANSFORM names REPLACE "^(.+)$" "    *(.text.\\1)")
  list(JOIN names "\n" placed)
  set(script ${CMAKE_BINARY_DIR}/generated/${target}-code-order.ld)
  # Placed before the default script's .text, these patterns take their sections first.
  string(CONCAT content "SECTIONS\n{\n  .text.first :\n  {\n    *(.text.startup .text.startup.*)\n${placed}\n"
                "  }\n}\nINSERT BEFORE .text;\n"
                "SECTIONS\n{\n  .rodata.embedded :\n  {\n    *embedded_assets.cpp.o(.rodata)\n"
                "    *embedded_*.cpp.o(.rodata)\n  }\n}\nINSERT AFTER .rodata;\n")
  set(old "")
  if(EXISTS ${script})
    file(READ ${script} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${script} "${content}")
  endif()
  check_linker_flag(CXX "LINKER:-T,${script}" BRELIN_CODE_ORDER_${target})
  if(BRELIN_CODE_ORDER_${target})
    target_link_options(${target} PRIVATE "LINKER:-T,${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
endfunction()
