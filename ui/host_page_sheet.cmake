# cmake -P host_page_sheet.cmake -DPAGE=<ui/index.html> -DOUT=<folder>
# Writes OUT/index.html and OUT/css/page.css: the page's style sheets, in the order the document names them,
# as one sheet the document names in the first one's place. Each sheet of its own costs the web process a
# fetch and a parse while it holds the page's first paint; one sheet is one of each. Every part starts with a
# comment naming its file, which the program's page test reads to check the parts parse as they did alone.
# Sheets live in css/ side by side, so their url()s keep meaning the same files.
file(READ ${PAGE} document)
get_filename_component(folder ${PAGE} DIRECTORY)
set(link_pattern "<link rel=\"stylesheet\" href=\"(css/[a-z0-9-]+\\.css)\">\n")
string(REGEX MATCHALL "${link_pattern}" links "${document}")
if(NOT links)
  message(FATAL_ERROR "${PAGE} names no style sheet of css/")
endif()
set(sheet "")
set(first TRUE)
foreach(link IN LISTS links)
  string(REGEX REPLACE "${link_pattern}" "\\1" name "${link}")
  file(READ ${folder}/${name} part)
  string(APPEND sheet "/* ${name} */\n${part}\n")
  if(first)
    string(REPLACE "${link}" "<link rel=\"stylesheet\" href=\"css/page.css\">\n" document "${document}")
    set(first FALSE)
  else()
    string(REPLACE "${link}" "" document "${document}")
  endif()
endforeach()
file(WRITE ${OUT}/css/page.css "${sheet}")
file(WRITE ${OUT}/index.html "${document}")
