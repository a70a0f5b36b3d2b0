# Fails when a Windows program or DLL imports a DLL that is not part of
# Windows: such a program would not start on a machine without that DLL.
#
#   cmake -DFILE=<exe or dll>[;<exe or dll>...] -DOBJDUMP=<objdump>
#         [-DALLOWED=<regex;...>] [-DALSO_ALLOWED=<regex;...>]
#         -P check_dll_imports.cmake
#
# The build checks each program and DLL it links; scripts/package checks
# every file of the release folder, the codec programs among them. ALLOWED
# lists the permitted DLL names, lower case, without ".dll", as regular
# expressions; without it, the DLLs of Windows itself below are the list.
# ALSO_ALLOWED adds to the list (a test that links our own libepeg).
if(NOT DEFINED ALLOWED)
  set(ALLOWED
      kernel32 advapi32 user32 gdi32 shell32 shlwapi ole32 oleaut32 ws2_32
      mswsock bcrypt crypt32 secur32 userenv iphlpapi dbghelp psapi version
      ntdll msvcrt ucrtbase "api-ms-win-[a-z0-9-]+")
endif()
list(APPEND ALLOWED ${ALSO_ALLOWED})
set(failures)
foreach(file IN LISTS FILE)
  execute_process(COMMAND ${OBJDUMP} -p ${file}
                  OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed (${status})")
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
    list(APPEND failures "${file} needs ${foreign}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n  " failures)
  message(FATAL_ERROR "DLLs that Windows does not have (link them "
                      "statically):\n  ${failures}")
endif()
