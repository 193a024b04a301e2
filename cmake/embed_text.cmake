# Writes OUTPUT, a C++ source that holds each file of INPUTS as a std::string_view constant
# named by NAMES (same order), in namespace skiffline; both lists are separated by "|", which
# passes a command line unharmed. Run by a build step, so the files are
# part of the program and nothing is read from disk when they are served.
string(REPLACE "|" ";" INPUTS "${INPUTS}")
string(REPLACE "|" ";" NAMES "${NAMES}")
set(delimiter "SKIFF_EMBED")  # at most 16 characters
set(text "// Made by cmake/embed_text.cmake from the files beside the source; edit those.\n")
string(APPEND text "#include <string_view>\n\nnamespace skiffline {\n")
list(LENGTH INPUTS count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET INPUTS ${i} input)
  list(GET NAMES ${i} name)
  file(READ ${input} content)
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} holds the raw string's delimiter")
  endif()
  string(APPEND text "extern const std::string_view ${name};\n")
  string(APPEND text "const std::string_view ${name} = R\"${delimiter}(${content})${delimiter}\";\n")
endforeach()
string(APPEND text "}  // namespace skiffline\n")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
