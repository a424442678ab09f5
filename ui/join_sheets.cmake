# Run as a script (cmake -DPAGE=... -DOUT=... -P join_sheets.cmake): writes the host page as the program serves
# it. The style sheets the page links one by one ("css/<name>.css", in cascade order) become one sheet,
# "css/index.css", linked where the first of them was: each sheet is a request of its own, and until every
# sheet has arrived the page's classic scripts wait. The joined sheet stays in css/, so the addresses the
# sheets name (their fonts) resolve as before. OUT gets index.html and css/index.css.
file(READ ${PAGE} page)
string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"css/[a-z-]+\\.css\">\n" links "${page}")
if(NOT links)
  message(FATAL_ERROR "${PAGE} links no sheet of css/")
endif()
get_filename_component(root ${PAGE} DIRECTORY)
file(WRITE ${OUT}/css/index.css "")
set(first TRUE)
foreach(link IN LISTS links)
  string(REGEX REPLACE "^.*href=\"([^\"]+)\".*$" "\\1" sheet "${link}")
  string(STRIP "${sheet}" sheet)
  file(READ ${root}/${sheet} text)
  # Each sheet begins on a line of its own.
  file(APPEND ${OUT}/css/index.css "${text}\n")
  if(first)
    string(REPLACE "${link}" "<link rel=\"stylesheet\" href=\"css/index.css\">\n" page "${page}")
    set(first FALSE)
  else()
    string(REPLACE "${link}" "" page "${page}")
  endif()
endforeach()
file(WRITE ${OUT}/index.html "${page}")
