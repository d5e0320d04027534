# cmake -DUNITY_DIRS=<dir|dir|...> -P UnityNames.cmake
#
# Fails when two files compiled in the batches of one library define an internal function (a
# lowerCamel name at the start of a line) of the same name in the same namespace, whichever
# batches they fall in today. Two such definitions with one signature do not compile; with two
# signatures they do, and a call in the later file can silently go to the earlier file's helper
# when it is the better match. Give one of the files its own translation unit
# (zelvor_own_tu in its CMakeLists.txt) or rename the helper.
string(REPLACE "|" ";" UNITY_DIRS "${UNITY_DIRS}")
set(definition "[A-Za-z_][A-Za-z0-9_:<>,*& ]*[ *&]([a-z_][A-Za-z0-9_]*)\\(")
# A definition whose return type stands on the line before starts with its name.
set(bare_definition "([a-z_][A-Za-z0-9_]*)\\(")
set(failures "")
foreach(dir ${UNITY_DIRS})
  file(GLOB batches ${dir}/unity_*_cxx.cxx)
  set(files "")
  foreach(batch ${batches})
    file(STRINGS ${batch} includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" file "${line}")
      list(APPEND files ${file})
    endforeach()
  endforeach()

  set(seen_keys "")
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^(namespace [A-Za-z0-9_:]+ {|${definition}|${bare_definition})")
    set(ns "")
    foreach(line ${lines})
      if(line MATCHES "^namespace ([A-Za-z0-9_:]+) {")
        set(ns ${CMAKE_MATCH_1})
        continue()
      elseif(line MATCHES "^${definition}")
        set(name ${CMAKE_MATCH_1})
      elseif(line MATCHES "^${bare_definition}")
        set(name ${CMAKE_MATCH_1})
      else()
        continue()
      endif()
      if(name MATCHES "^(if|for|while|switch|return|sizeof|alignof|decltype|static_assert)$")
        continue()
      endif()
      string(MAKE_C_IDENTIFIER "${ns}::${name}" var)
      if(NOT DEFINED owner_${var})
        set(owner_${var} ${file})
        list(APPEND seen_keys ${var})
      elseif(NOT owner_${var} STREQUAL file)
        string(APPEND failures "  ${name} (namespace ${ns}): ${owner_${var}} and ${file}\n")
      endif()
    endforeach()
  endforeach()
  foreach(var ${seen_keys})
    unset(owner_${var})
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Files batched into one library define the same internal function:\n"
                      "${failures}"
                      "Compile one of each pair on its own (zelvor_own_tu) or rename the helper.")
endif()
