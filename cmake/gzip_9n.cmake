# Compresses IN into OUT the way Debian wants manual pages and changelogs: gzip -9n, the best
# compression, with no file name or time stamp in the header, so the same input always gives
# the same bytes.
#   cmake -DIN=<file> -DOUT=<file.gz> -P gzip_9n.cmake
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DIN=<file> -DOUT=<file.gz> -P gzip_9n.cmake")
endif()
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -9n -c ${IN} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "gzip -9n ${IN}: ${status}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
