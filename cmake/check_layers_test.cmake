# The test of the layer check (check_layers.cmake), run by ctest with cmake -P: plants small trees
# beneath WORK, which it empties first, and runs the check on each. A tree of good includes, in
# every spelling the check must read, has to pass; the same tree with one bad include added to
# src/base/ has to fail, naming the file, the line and the reason. CHECK is the check script and
# LAYERS the layers bottom up, separated by commas.
file(REMOVE_RECURSE "${WORK}")

set(good_base [=[
#pragma once
#include <zlib.h>
#include <squish.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include "base/errors.h"
#  include <base/file.h>
	#	include	"base/text.h"
%:include "base/bytes.h"
#include /* why */ "base/memory.h"  // and why not
#include \
    "base/byte_reader.h"
// #include "../cli/settings.h" is a comment
const char* text = "#include \"cli/settings.h\" is a string";
#define INCLUDES_NOTHING(x) \
  x[0];
#includer "cli/settings.h" is no include directive
]=])
set(good_cli [=[
#include "base/errors.h"
#include "output/beneath.h"
#include "cache/catalogue.h"
#include <image/dxt.h>
#include "batch/export.h"
#include "cli/settings.h"
]=])
set(good_main [=[
#include "cli/run.h"
]=])

# plant(DIR): the good tree in DIR.
function(plant dir)
  file(WRITE "${dir}/src/base/good.h" "${good_base}")
  file(WRITE "${dir}/src/cli/good.cpp" "${good_cli}")
  file(WRITE "${dir}/src/main.cpp" "${good_main}")
  file(WRITE "${dir}/src/base/CMakeLists.txt" "#include \"cli/settings.h\"\n")  # not a source
endfunction()

# check(DIR OUT RESULT): runs the check on DIR, its messages to OUT, its exit status to RESULT.
function(check dir out result)
  file(REMOVE "${dir}/layers.stamp")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DLAYERS=${LAYERS} -DSOURCE_DIR=${dir}
                          -DSTAMP=${dir}/layers.stamp -P "${CHECK}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0 AND NOT EXISTS "${dir}/layers.stamp")
    set(status "0 without a stamp")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
  set(${result} "${status}" PARENT_SCOPE)
endfunction()

set(failures "")
plant("${WORK}/good")
check("${WORK}/good" output status)
if(NOT status STREQUAL "0")
  string(APPEND failures "the good tree failed (${status}):\n${output}\n")
endif()

# refused(LABEL LINE EXPECTED): the good tree with src/base/bad.cpp, whose line 2 is LINE, must
# fail, saying "src/base/bad.cpp:2: EXPECTED".
function(refused label line expected)
  string(REGEX REPLACE "[^a-z]+" "-" folder "${label}")
  set(dir "${WORK}/${folder}")
  plant("${dir}")
  file(WRITE "${dir}/src/base/bad.cpp" "// planted\n${line}\nint x;\n")
  check("${dir}" output status)
  string(FIND "${output}" "src/base/bad.cpp:2: ${expected}" at)
  if(status STREQUAL "0")
    set(failures "${failures}${label}: the check passed ${line}\n" PARENT_SCOPE)
  elseif(at EQUAL -1)
    set(failures "${failures}${label}: no \"bad.cpp:2: ${expected}\" in:\n${output}\n" PARENT_SCOPE)
  endif()
endfunction()

set(up "\"cli/settings.h\" reaches up into cli")
refused("quotes, up a layer" "#include \"cli/settings.h\"" "#include ${up}")
refused("angle brackets, up a layer" "#include <cli/settings.h>"
        "#include <cli/settings.h> reaches up into cli")
refused("spaces after #" "#  include \"output/beneath.h\""
        "#include \"output/beneath.h\" reaches up into output")
refused("tabs and no space" "\t#\tinclude<cache/payload.h>"
        "#include <cache/payload.h> reaches up into cache")
refused("the digraph of #" "%:include \"cli/settings.h\"" "#include ${up}")
refused("the trigraph of #" "??=include \"cli/settings.h\"" "#include ${up}")
refused("comments around" "/* a */ # /* b */ include /* c */ \"batch/plan.h\" // d"
        "#include \"batch/plan.h\" reaches up into batch")
refused("a continued line" "#include \\\n  \"cli/settings.h\"" "#include ${up}")
refused("a continued keyword" "#inc\\\nlude \"cli/settings.h\"" "#include ${up}")
refused("blanks after the backslash" "#include \\  \n\"cli/settings.h\"" "#include ${up}")
refused("include_next" "#include_next <cli/settings.h>"
        "#include <cli/settings.h> reaches up into cli")
refused("import" "#import \"cli/settings.h\"" "#include ${up}")
refused("CR LF" "#include \"cli/settings.h\"\r" "#include ${up}")
refused("up and out of a root" "#include \"base/../cli/settings.h\""
        "#include \"base/../cli/settings.h\" holds \"..\"")
refused("up and out of a root, brackets" "#include <base/../cli/settings.h>"
        "#include <base/../cli/settings.h> holds \"..\"")
refused("relative to the file" "#include \"../cli/settings.h\""
        "#include \"../cli/settings.h\" holds \"..\"")
refused("relative, brackets" "#include <../../src/cli/settings.h>"
        "#include <../../src/cli/settings.h> holds \"..\"")
refused("absolute" "#include \"/src/cli/settings.h\""
        "#include \"/src/cli/settings.h\" is an absolute path")
refused("beside the file" "#include \"errors.h\"" "#include \"errors.h\" names no layer")
refused("a macro" "#include MORVEX_HEADER" "\"#include MORVEX_HEADER\" names no header")

# A folder of src/ that is no layer.
plant("${WORK}/no-layer")
file(WRITE "${WORK}/no-layer/src/extra/x.cpp" "#include \"base/errors.h\"\n")
check("${WORK}/no-layer" output status)
string(FIND "${output}" "src/extra/x.cpp: src/extra is not a layer" at)
if(status STREQUAL "0" OR at EQUAL -1)
  string(APPEND failures "a folder that is no layer: (${status})\n${output}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE "${WORK}")
