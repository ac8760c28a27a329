# Writes the man pages of vekipc from its own help, so that they say what the tool says: vekipc(1)
# from `vekipc --help`, and vekipc-COMMAND(1) from `vekipc COMMAND --help` for every command that
# help lists. Each help's first line becomes the page's NAME line, its Usage line the SYNOPSIS,
# and the rest is kept as the tool prints it.
#   cmake -DVEKIPC=path/to/vekipc -DOUT_DIR=... -DVERSION=... -P man_pages.cmake
cmake_minimum_required(VERSION 3.20)

# Text as roff shows it literally: backslashes, and lines that roff would take for requests.
function(roff_literal text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(help_of out)
  execute_process(COMMAND ${VEKIPC} ${ARGN} --help RESULT_VARIABLE status OUTPUT_VARIABLE help ERROR_VARIABLE help)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "vekipc ${ARGN} --help failed (${status}): ${help}")
  endif()
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

# write_page(FILE TITLE HELP SEE_ALSO)
function(write_page file title help see_also)
  string(REGEX MATCH "^([^\n]*)\n" first "${help}")
  set(summary "${CMAKE_MATCH_1}")
  string(REGEX MATCH "\nUsage: ([^\n]*)" usage "${help}")
  set(usage "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^[^\n]*\nUsage: [^\n]*\n\n?" "" body "${help}")
  roff_literal("${summary}" summary)
  roff_literal("${usage}" usage)
  roff_literal("${body}" body)
  string(TOUPPER "${title}" upper)
  string(REPLACE "-" "\\-" name "${title}")
  file(WRITE ${file} ".\\\" Made from the help of vekipc by tools/man_pages.cmake.
.TH ${upper} 1 \"\" \"vekIPC ${VERSION}\" \"User Commands\"
.SH NAME
${name} \\- ${summary}
.SH SYNOPSIS
.nf
${usage}
.fi
.SH DESCRIPTION
${summary}
.PP
.nf
${body}.fi
.SH SEE ALSO
${see_also}
")
endfunction()

file(MAKE_DIRECTORY ${OUT_DIR})
help_of(overview)
# The commands: the lines of the Commands block, up to the blank line that ends it.
string(REGEX MATCH "\nCommands:\n(([ ]+[a-z][^\n]*\n)+)" block "${overview}")
string(REGEX MATCHALL "\n  [a-z]+" commands "\n${CMAKE_MATCH_1}")
set(names "")
foreach(command IN LISTS commands)
  string(STRIP "${command}" command)
  list(APPEND names ${command})
endforeach()
if(NOT names)
  message(FATAL_ERROR "found no commands in vekipc --help:\n${overview}")
endif()
set(pages "")
foreach(command IN LISTS names)
  list(APPEND pages "\\fBvekipc\\-${command}\\fR(1)")
endforeach()
list(JOIN pages ",\n" see_commands)
write_page(${OUT_DIR}/vekipc.1 vekipc "${overview}" "${see_commands}")
foreach(command IN LISTS names)
  help_of(help ${command})
  write_page(${OUT_DIR}/vekipc-${command}.1 vekipc-${command} "${help}" "\\fBvekipc\\fR(1)")
endforeach()
