# hex_array(VAR FILE): the bytes of FILE as a C++ character list ('\x68','\x69',…), 24 to a line, so that no
# byte of an embedded text can break the generated source. Included by the embedding scripts (cmake -P).
function(hex_array var file)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){24})" "\\1\n" hex "${hex}")
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()
