# The functions of the qtool package: each adds a target whose command runs qtool::qtool with
# -strict (a failed or incomplete command fails the build) on a response file of its own, so
# that lists longer than a command line holds and names with spaces pass unchanged.
#
#   qtool_add_packfile(<target> OUTPUT <file> FILES <files or patterns...>
#                      [WORKING_DIRECTORY <dir>])
#   qtool_add_asset(<target> TYPE vehicle|character|item|preload_item NAME <asset>
#                   FILES <files...>)
#
# Relative FILES and WORKING_DIRECTORY are taken from the current source folder, a relative
# OUTPUT from the current binary folder; the asset's asm file and str2 packfile are written
# into the current binary folder.

include_guard(GLOBAL)

# Absolute paths of the inputs for the build's own dependencies: each file, and what each
# pattern (the tool's wildcards * and ?) matches now; a file that comes to match it later
# makes the build configure again.
function(_qtool_inputs out_var folder)
  set(inputs)
  foreach(item IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH item BASE_DIRECTORY "${folder}" NORMALIZE OUTPUT_VARIABLE path)
    if(item MATCHES "[*?]")
      file(GLOB matched CONFIGURE_DEPENDS "${path}")
      list(APPEND inputs ${matched})
    else()
      list(APPEND inputs "${path}")
    endif()
  endforeach()
  set(${out_var} ${inputs} PARENT_SCOPE)
endfunction()

# The rule that runs qtool on the response file holding ARGN, one argument a line, in
# folder, writing outputs from inputs; and the target that builds them.
function(_qtool_add_command target folder outputs inputs)
  foreach(argument IN LISTS ARGN)
    if(argument MATCHES "[\r\n]")
      message(FATAL_ERROR "${target}: a response file cannot hold \"${argument}\" (a line break)")
    endif()
  endforeach()
  set(scratch "${CMAKE_CURRENT_BINARY_DIR}/qtool_files")
  set(response "${scratch}/${target}.rsp")
  list(JOIN ARGN "\n" lines)
  # Written only when its text changes, so a configure alone rebuilds nothing.
  file(GENERATE OUTPUT "${response}" CONTENT "${lines}\n")
  set(depfile_arguments)
  set(depfile_option)
  if(QTOOL_HAS_DEPFILE)
    set(depfile "${scratch}/${target}.d")
    set(depfile_arguments -depfile "${depfile}")
    set(depfile_option DEPFILE "${depfile}")
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND qtool::qtool -strict ${depfile_arguments} "@${response}"
    WORKING_DIRECTORY "${folder}"
    DEPENDS qtool::qtool "${response}" ${inputs}
    ${depfile_option}
    COMMENT "qtool: building ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()

# A file name that begins with '-' would end the tool's file list and be read as an option.
function(_qtool_check_files target)
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^-")
      message(FATAL_ERROR "${target}: \"${item}\" would be read as an option; write it as ./${item}")
    endif()
  endforeach()
endfunction()

function(qtool_add_packfile target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT;WORKING_DIRECTORY" "FILES")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_OUTPUT OR NOT arg_FILES)
    message(FATAL_ERROR "qtool_add_packfile(<target> OUTPUT <file> FILES <files or patterns...> "
                        "[WORKING_DIRECTORY <dir>]): ${target} ${arg_UNPARSED_ARGUMENTS}")
  endif()
  _qtool_check_files(${target} ${arg_FILES})
  set(folder "${arg_WORKING_DIRECTORY}")
  if(NOT folder)
    set(folder "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
  cmake_path(ABSOLUTE_PATH arg_OUTPUT BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE
             OUTPUT_VARIABLE output)
  _qtool_inputs(inputs "${folder}" ${arg_FILES})
  _qtool_add_command(${target} "${folder}" "${output}" "${inputs}" -build_packfile "${output}" ${arg_FILES})
endfunction()

function(qtool_add_asset target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TYPE;NAME" "FILES")
  set(types vehicle character item preload_item)
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_NAME OR NOT arg_FILES OR NOT arg_TYPE IN_LIST types)
    message(FATAL_ERROR "qtool_add_asset(<target> TYPE vehicle|character|item|preload_item "
                        "NAME <asset> FILES <files...>): ${target} ${arg_UNPARSED_ARGUMENTS}")
  endif()
  # The tool writes the asset's files into the folder it runs in: the binary folder, with
  # the inputs named by their whole paths.
  _qtool_inputs(inputs "${CMAKE_CURRENT_SOURCE_DIR}" ${arg_FILES})
  set(folder "${CMAKE_CURRENT_BINARY_DIR}")
  # The tool names the asset's files after the name's last part without its extension.
  cmake_path(GET arg_NAME STEM LAST_ONLY asset)
  set(outputs "${folder}/${asset}.asm_pc" "${folder}/${asset}.str2_pc")
  _qtool_add_command(${target} "${folder}" "${outputs}" "${inputs}" -build_${arg_TYPE} "${arg_NAME}" ${inputs})
endfunction()
