# cmake -DUNITY_DIRS=<dir|dir|...> -P UnityNames.cmake
#
# Fails when two files compiled in the batches of one library define an internal function (a
# lowerCamel name at the start of a line) of the same name in the same namespace, whichever
# batches they fall in today. Two such definitions with one signature do not compile; with two
# signatures they do, and a call in the later file can silently go to the earlier file's helper
# when it is the better match. Give one of the files its own translation unit
# (zelvor_own_tu in its CMakeLists.txt) or rename the helper.
string(REPLACE "|" ";" UNITY_DIRS "${UNITY_DIRS}")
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
    file(STRINGS ${file} lines
         REGEX "^(namespace [A-Za-z0-9_:]+ {|[A-Za-z_][A-Za-z0-9_:<>,*& ]*[ *&][a-z_][A-Za-z0-9_]*\\()")
    set(ns "")
    foreach(line ${lines})
      if(line MATCHES "^namespace ([A-Za-z0-9_:]+) {")
        set(ns ${CMAKE_MATCH_1})
      elseif(line MATCHES "^(static |inline |constexpr )*[A-Za-z_][A-Za-z0-9_:<>,*& ]*[ *&]([a-z_][A-Za-z0-9_]*)\\(")
        set(name ${CMAKE_MATCH_2})
        if(name MATCHES "^(if|for|while|switch|return|sizeof|decltype|static_assert)$")
          continue()
        endif()
        set(key "${ns}::${name}")
        string(MAKE_C_IDENTIFIER "${key}" var)
        if(DEFINED owner_${var} AND NOT owner_${var} STREQUAL file)
          string(APPEND failures
                 "  ${name} (namespace ${ns}): ${owner_${var}} and ${file}\n")
        elseif(NOT DEFINED owner_${var})
          set(owner_${var} ${file})
          list(APPEND seen_keys ${var})
        endif()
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
