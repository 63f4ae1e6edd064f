# The layering as a fact of the build, in two halves. The include roots (CMakeLists.txt) keep a
# layer's compiler from finding the headers of the layers above; this check refuses what a root
# cannot stop: a name with "..", which runs from a symlinked root (base -> src/base) or from the
# including file's own folder to anywhere, and an absolute one. It reads every file beneath src/
# (CMakeLists.txt aside), continued lines joined as the preprocessor joins them, and takes every
# include directive in any spelling (# or %: or ??=, blanks and comments around it; include,
# include_next or import). Each must name
#   - "layer/file.h" or <layer/file.h> of its own layer or of one below (src/main.cpp stands above
#     every layer), or
#   - a system header in angle brackets whose first folder is no layer: <zlib.h>, <sys/stat.h>;
# any other quoted name, a macro instead of a name, ".." anywhere or a leading "/" is refused.
#
# Run with cmake -P by the build before any library is compiled, and by its own test on planted
# trees (check_layers_test.cmake). LAYERS lists the layers bottom up, separated by commas;
# SOURCE_DIR is the project, whose src/ is read; STAMP is the file written once every include
# passes.
string(REPLACE "," ";" layers "${LAYERS}")
list(LENGTH layers aboveEvery)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/*")
list(FILTER sources EXCLUDE REGEX "(^|/)CMakeLists\\.txt$")
list(SORT sources)

set(comment "/\\*([^*]|\\*+[^*/])*\\*+/")
set(gap "([ \t]|${comment})*")
set(hash "(#|%:|\\?\\?=)")  # the digraph and the trigraph of # start a directive too
set(directive "^${gap}${hash}${gap}(include_next|include|import)")

set(failures "")
foreach(source IN LISTS sources)
  if(source MATCHES "^src/([^/]+)/")
    list(FIND layers "${CMAKE_MATCH_1}" own)
    if(own EQUAL -1)
      string(APPEND failures "  ${source}: src/${CMAKE_MATCH_1} is not a layer\n")
      continue()
    endif()
  else()
    set(own ${aboveEvery})
  endif()
  file(READ "${SOURCE_DIR}/${source}" text)  # CR LF comes as LF
  # The text becomes a list of lines. To CMake ";" separates list items, brackets hold them
  # together and a backslash before ";" joins two: no header name needs any of them, nor "`",
  # which then marks a line that a backslash at its end continues (blanks after it count too).
  string(REGEX REPLACE "[][;`]" "" text "${text}")
  string(REGEX REPLACE "\\\\[ \t]*\n" "`\n" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  set(logical "")
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(logical STREQUAL "")
      set(first ${number})
    endif()
    string(APPEND logical "${line}")
    if(logical MATCHES "`$")
      string(REGEX REPLACE "`$" "" logical "${logical}")
      continue()
    endif()
    set(current "${logical}")
    set(logical "")
    if(NOT current MATCHES "${directive}([^A-Za-z0-9_].*)?$")
      continue()
    endif()
    string(REGEX REPLACE "${directive}${gap}" "" operand "${current}")
    set(where "${source}:${first}")
    if(NOT operand MATCHES "^(\"[^\"]*\"|<[^>]*>)${gap}(//.*|/\\*.*)?$")
      string(APPEND failures "  ${where}: \"${current}\" names no header in quotes or brackets\n")
      continue()
    endif()
    set(spelled "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^.(.*).$" "\\1" header "${spelled}")
    set(layer "")
    if(header MATCHES "^([^/]+)/")
      set(layer "${CMAKE_MATCH_1}")
    endif()
    list(FIND layers "${layer}" their)
    if(header MATCHES "\\.\\.")
      string(APPEND failures "  ${where}: #include ${spelled} holds \"..\"\n")
    elseif(header MATCHES "^/")
      string(APPEND failures "  ${where}: #include ${spelled} is an absolute path\n")
    elseif(their EQUAL -1)
      if(spelled MATCHES "^\"")
        string(APPEND failures "  ${where}: #include ${spelled} names no layer\n")
      endif()  # else a system header
    elseif(their GREATER own)
      string(APPEND failures "  ${where}: #include ${spelled} reaches up into ${layer}\n")
    endif()
  endforeach()
endforeach()
if(failures)
  string(REPLACE ";" " <- " order "${layers}")
  message(FATAL_ERROR "Includes must point down the layers (${order} <- main) as "
                      "\"layer/file.h\" or <layer/file.h>:\n${failures}")
endif()
file(WRITE "${STAMP}" "")
