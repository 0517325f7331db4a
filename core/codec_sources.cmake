# Sources with no I/O runtime in them: codecs and pure helpers. The core
# library and the fuzz build (clang 14 cannot build Asio's coroutines) both
# compile exactly these.
set(TAVO_CODEC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/data_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/durable_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/file_naming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/os_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/trust_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/utf8.cpp)
