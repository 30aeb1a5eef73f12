# cmake -DNM=... -DOBJDUMP=... -DPROGRAM=treelist -DOBJECTS="a.o|b.o|..." -P check_image.cmake
# Fails unless PROGRAM defines the five public names of crc.h, and unless no object in OBJECTS (which
# may be empty) has a section of start-up code pointers (ELF .init_array, PE .ctors).
execute_process(COMMAND ${NM} -C ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PROGRAM}")
endif()
foreach(name "crc16_update(" "crc32_update(" "crc32_update_backward(" "crc16_table" "crc32_table")
  string(FIND "${symbols}" " ${name}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} lacks ${name}")
  endif()
endforeach()

string(REPLACE "|" ";" objects "${OBJECTS}")
foreach(object ${objects})
  execute_process(COMMAND ${OBJDUMP} -h ${object} OUTPUT_VARIABLE sections RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${object}")
  endif()
  if(sections MATCHES "\\.init_array|\\.ctors")
    message(FATAL_ERROR "${object} runs code at start-up:\n${sections}")
  endif()
endforeach()
