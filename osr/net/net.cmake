# Asio's fenced blocks use std::atomic_thread_fence, which GCC warns about
# under ThreadSanitizer; the warning is about the dependency, not our code.
if("thread" IN_LIST OSR_SANITIZE)
  set_source_files_properties(
    ${PROJECT_SOURCE_DIR}/osr/net/ssl_stream.cpp
    ${PROJECT_SOURCE_DIR}/osr/net/ssl_stream_connect.cpp
    ${PROJECT_SOURCE_DIR}/osr/net/ssl_stream_io.cpp
    ${PROJECT_SOURCE_DIR}/osr/net/ssl_stream_close.cpp
    ${PROJECT_SOURCE_DIR}/osr/net/http_client_asio.cpp
    ${PROJECT_SOURCE_DIR}/osr/net/http_client_file.cpp
    ${PROJECT_SOURCE_DIR}/osr/net/http_fields.cpp
    TARGET_DIRECTORY osr
    PROPERTIES COMPILE_OPTIONS -Wno-tsan)
endif()
