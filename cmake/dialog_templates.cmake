# Writes the dialog templates of the headless window system from the DIALOGEX blocks of the
# Windows resource script, so both window systems build their dialogs from one layout.
#   cmake -DRC=<qrv-i.rc> -DOUT=<dialog_templates.cpp> -P dialog_templates.cmake
# A class or style this script does not know stops the build: the headless model must carry
# every style the real dialog has, not a guess at it.
cmake_minimum_required(VERSION 3.16)

if(NOT RC OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DRC=<file.rc> -DOUT=<file.cpp> -P dialog_templates.cmake")
endif()

# A refusal names the file and line on a line of its own, as written: CMake reflows the text of a
# FATAL_ERROR and would split a long path across lines.
function(refuse text)
  message(NOTICE "${text}")
  message(FATAL_ERROR "no dialog templates written")
endfunction()

# Style words of the resource script and the template flags they become; an empty flag means the
# word is the Windows default and changes nothing the model keeps.
set(style_ES_MULTILINE kStyleMultiline)
set(style_ES_AUTOVSCROLL kStyleAutoVScroll)
set(style_WS_VSCROLL kStyleVScroll)
set(style_ES_AUTOHSCROLL kStyleAutoHScroll)
set(style_ES_PASSWORD kStylePassword)
set(style_ES_READONLY kStyleReadOnly)
set(style_WS_BORDER kStyleBorder)
set(style_WS_GROUP kStyleGroup)
set(style_WS_TABSTOP kStyleTabStop)
set(style_SS_LEFT "")
# Button styles that name the kind of button.
set(button_BS_PUSHBUTTON kPushButton)
set(button_BS_DEFPUSHBUTTON kDefPushButton)
set(button_BS_AUTOCHECKBOX kAutoCheckBox)
set(button_BS_AUTORADIOBUTTON kAutoRadioButton)
set(button_BS_GROUPBOX kGroupBox)
# Window classes of the other controls.
set(class_Edit kEdit)
set(class_Static kStatic)
set(class_PROGRESS_CLASS kProgress)

file(STRINGS "${RC}" lines)
set(dialogs "")
set(body "")
set(current "")
set(line_number 0)
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  if(line MATCHES "^([A-Z_0-9]+) DIALOGEX [0-9]+, *[0-9]+, *([0-9]+), *([0-9]+)")
    set(current "${CMAKE_MATCH_1}")
    set(width "${CMAKE_MATCH_2}")
    set(height "${CMAKE_MATCH_3}")
    set(system_menu false)
    set(controls "")
  elseif(current STREQUAL "")
    continue()
  elseif(line MATCHES "^STYLE (.*)")
    if(CMAKE_MATCH_1 MATCHES "(^|[ |])WS_SYSMENU([ |]|$)")
      set(system_menu true)
    endif()
  elseif(line MATCHES "^ *CONTROL +\"[^\"]*\", *([A-Z_0-9]+), *\"?([A-Za-z_]+)\"?, *([^,]+), *([0-9]+), *([0-9]+), *([0-9]+), *([0-9]+) *$")
    set(id "${CMAKE_MATCH_1}")
    set(class "${CMAKE_MATCH_2}")
    set(words "${CMAKE_MATCH_3}")
    set(geometry "${CMAKE_MATCH_4}, ${CMAKE_MATCH_5}, ${CMAKE_MATCH_6}, ${CMAKE_MATCH_7}")
    string(REPLACE "|" ";" words "${words}")
    set(kind "")
    if(DEFINED class_${class})
      set(kind "${class_${class}}")
    elseif(NOT class STREQUAL "Button")
      refuse("${RC}:${line_number}: control class ${class} is unknown to ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    set(flags "")
    foreach(word IN LISTS words)
      string(STRIP "${word}" word)
      if(class STREQUAL "Button" AND DEFINED button_${word})
        set(kind "${button_${word}}")
      elseif(DEFINED style_${word})
        if(NOT style_${word} STREQUAL "")
          list(APPEND flags "${style_${word}}")
        endif()
      else()
        refuse("${RC}:${line_number}: style ${word} is unknown to ${CMAKE_CURRENT_LIST_FILE}")
      endif()
    endforeach()
    if(kind STREQUAL "")
      refuse("${RC}:${line_number}: a Button control without a BS_ kind")
    endif()
    if(flags STREQUAL "")
      set(flags kStyleNone)
    endif()
    string(REPLACE ";" " | " flags "${flags}")
    string(APPEND controls "        {${id}, K::${kind}, ${geometry}, ${flags}},\n")
  elseif(line MATCHES "^ *CONTROL")
    refuse("${RC}:${line_number}: a CONTROL line this script cannot read: ${line}")
  elseif(line MATCHES "^END")
    string(APPEND body "const DialogTemplate k${current} = {\n    ${current}, ${width}, ${height}, ${system_menu},\n    {\n${controls}    }};\n\n")
    list(APPEND dialogs "${current}")
    set(current "")
  endif()
endforeach()
if(dialogs STREQUAL "")
  refuse("${RC}: no DIALOGEX block")
endif()

set(lookup "")
foreach(dialog IN LISTS dialogs)
  string(APPEND lookup "  if (id == ${dialog}) return &k${dialog};\n")
endforeach()

get_filename_component(rc_name "${RC}" NAME)
string(STRIP "${body}" body)
set(text "// Generated from ${rc_name} by cmake/dialog_templates.cmake; do not edit.
#include \"resources/dialog_templates.h\"

#include \"resources/resource.h\"

namespace qrv {

namespace {
using K = ControlKind;

${body}
}  // namespace

const DialogTemplate* FindDialogTemplate(int id) {
${lookup}  return nullptr;
}

}  // namespace qrv
")
# Rewritten only when it changes, so an edit elsewhere in the script rebuilds nothing.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${text}" @ONLY)
