# Fails when a Windows program or DLL imports a DLL that is not part of
# Windows: such a program would not start on a machine without that DLL.
#
#   cmake -DFILE=<exe or dll> -DOBJDUMP=<objdump> -DALLOWED=<regex;...>
#         -P check_dll_imports.cmake
#
# ALLOWED lists the permitted DLL names, lower case, without ".dll", as
# regular expressions.
execute_process(COMMAND ${OBJDUMP} -p ${FILE}
                OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${FILE} failed (${status})")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" entries "${dump}")
set(foreign)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^DLL Name: *" "" dll "${entry}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" name)
  string(REGEX REPLACE "\\.dll$" "" name "${name}")
  set(ok FALSE)
  foreach(pattern IN LISTS ALLOWED)
    if(name MATCHES "^${pattern}$")
      set(ok TRUE)
      break()
    endif()
  endforeach()
  if(NOT ok)
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign)
  list(JOIN foreign ", " foreign)
  message(FATAL_ERROR "${FILE} needs ${foreign}, which Windows does not "
                      "have: link it statically")
endif()
