# The tool (tools/, outside tools/model_tools) and the Python package
# (python/) are hosts of the shared library: they may use the public headers
# of include/ and nothing behind them. Fails on a source file that includes a
# header of a unit (src/<unit>/...), of the model tools or of the framework
# (torch, ATen, c10), or by a path that climbs out of its folder or names
# src/, or that names a unit's folder (src/<unit>) anywhere.
#
# At configure time: timbre_check_host_includes(<source root>). To check
# another tree (the test plants an include in a copy):
#   cmake -DTIMBRE_SOURCE_ROOT=<root> -P cmake/host_includes.cmake

function(timbre_check_host_includes root)
  file(GLOB units LIST_DIRECTORIES true RELATIVE ${root}/src ${root}/src/*)
  # The model tools link the units, so they are behind the interface too.
  set(forbidden torch ATen c10 caffe2 model_tools)
  foreach(unit ${units})
    if(IS_DIRECTORY ${root}/src/${unit})
      list(APPEND forbidden ${unit})
    endif()
  endforeach()
  list(JOIN forbidden "|" forbidden_pattern)

  set(patterns "")
  foreach(folder tools python)
    foreach(extension c cc cpp cxx h hh hpp py pyx pxd)
      list(APPEND patterns ${root}/${folder}/*.${extension})
    endforeach()
  endforeach()
  file(GLOB_RECURSE sources ${patterns})

  set(offences "")
  foreach(source ${sources})
    file(RELATIVE_PATH name ${root} ${source})
    if(name MATCHES "^tools/model_tools/")
      continue()
    endif()
    file(STRINGS ${source} lines REGEX "#[ \t]*include|src/")
    foreach(line ${lines})
      set(header "")
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
        set(header ${CMAKE_MATCH_1})
      endif()
      if((header AND (header MATCHES "^(${forbidden_pattern})/" OR header MATCHES "(^|/)\\.\\./|^/|^src/"))
         OR line MATCHES "(^|[^A-Za-z0-9_])src/(${forbidden_pattern})(/|$|[^A-Za-z0-9_])")
        string(STRIP "${line}" line)
        list(APPEND offences "  ${name}: ${line}")
      endif()
    endforeach()
  endforeach()
  if(offences)
    list(JOIN offences "\n" listing)
    message(FATAL_ERROR "The tool and the Python package use only the public headers of include/; "
                        "these lines reach past them:\n${listing}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT TIMBRE_SOURCE_ROOT)
    message(FATAL_ERROR "usage: cmake -DTIMBRE_SOURCE_ROOT=<root> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  timbre_check_host_includes(${TIMBRE_SOURCE_ROOT})
endif()
