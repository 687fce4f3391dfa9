# cmake -DGCAB=... -DSTAGE=... -DCABINET=... -DENTRIES=a;b;... -P MakeCabinet.cmake
# Builds the cabinet from the staged files, each under its path relative to the stage, and
# fails unless every entry is in it: gcab only warns about a file it could not add.
cmake_policy(SET CMP0007 NEW)
file(REMOVE ${CABINET})
execute_process(COMMAND ${GCAB} -c -z ${CABINET} ${ENTRIES} WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gcab could not build ${CABINET}")
endif()
execute_process(COMMAND ${GCAB} -t ${CABINET} OUTPUT_VARIABLE listed RESULT_VARIABLE result)
string(REPLACE "\n" ";" listed "${listed}")
foreach(entry ${ENTRIES})
  string(REPLACE "/" "\\" name ${entry})
  list(FIND listed "${name}" index)
  if(index LESS 0)
    file(REMOVE ${CABINET})
    message(FATAL_ERROR "${CABINET} lacks ${name}")
  endif()
endforeach()
