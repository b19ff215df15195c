# Runs the dialog-template generator on a script it must refuse and checks the refusal: a failed
# run, no templates written, and EXPECT within one line of its output, however long the path.
#   cmake -DGENERATOR=<dialog_templates.cmake> -DRC=<file.rc> -DOUT=<file.cpp> -DEXPECT=<text> -P expect_refusal.cmake
cmake_minimum_required(VERSION 3.16)

file(REMOVE "${OUT}")
execute_process(COMMAND "${CMAKE_COMMAND}" "-DRC=${RC}" "-DOUT=${OUT}" -P "${GENERATOR}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the generator accepted ${RC}")
endif()
if(EXISTS "${OUT}")
  message(FATAL_ERROR "the generator wrote ${OUT} though it refused ${RC}")
endif()
string(REPLACE "\n" ";" lines "${output}")
foreach(line IN LISTS lines)
  string(FIND "${line}" "${EXPECT}" at)
  if(NOT at EQUAL -1)
    return()
  endif()
endforeach()
message(FATAL_ERROR "no line of the generator's output holds \"${EXPECT}\":\n${output}")
