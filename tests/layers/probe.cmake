cmake_minimum_required(VERSION 3.25)
# One layer probe (see CMakeLists.txt): with the include folders INCLUDES ("|" between them),
# the header OWN must be found and CROSS, which exists in the source tree, must not.
foreach(var CXX INCLUDES SOURCE_DIR WORK OWN CROSS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "probe.cmake: ${var} not set")
  endif()
endforeach()
if(NOT EXISTS ${SOURCE_DIR}/${OWN} OR NOT EXISTS ${SOURCE_DIR}/${CROSS})
  message(FATAL_ERROR "the probe names a header that does not exist: ${OWN} or ${CROSS}")
endif()

# The compiler's own folders stay out of -I (they would break its #include_next).
string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" implicit "${IMPLICIT}")
set(flags -std=c++23 -fPIC -E -o /dev/null)
foreach(dir ${includes})
  if(NOT dir IN_LIST implicit)
    list(APPEND flags -I${dir})
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/own.cpp "#include \"${OWN}\"\n")
file(WRITE ${WORK}/cross.cpp "#include \"${OWN}\"\n#include \"${CROSS}\"\n")

execute_process(COMMAND ${CXX} ${flags} ${WORK}/own.cpp RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the library's own header ${OWN} does not build:\n${err}")
endif()

execute_process(COMMAND ${CXX} ${flags} ${WORK}/cross.cpp RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "${CROSS} is reachable: the layers are not enforced")
endif()
# gcc: "fatal error: a/b.h: No such file or directory"; clang: "fatal error: 'a/b.h' file not found"
string(REPLACE "." "\\." cross_pattern "${CROSS}")
if(NOT err MATCHES "${cross_pattern}'?: No such file or directory|'${cross_pattern}' file not found")
  message(FATAL_ERROR "${CROSS} failed for another reason than not being found:\n${err}")
endif()
message(STATUS "${CROSS} is out of reach, ${OWN} is not")
