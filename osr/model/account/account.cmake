# Asio's fenced blocks use std::atomic_thread_fence, which GCC warns about
# under ThreadSanitizer; the warning is about the dependency, not our code.
if("thread" IN_LIST OSR_SANITIZE)
  set_source_files_properties(
    ${PROJECT_SOURCE_DIR}/osr/model/account/account_http.cpp
    ${PROJECT_SOURCE_DIR}/osr/model/account/login_requests.cpp
    ${PROJECT_SOURCE_DIR}/osr/model/account/project_upload.cpp
    TARGET_DIRECTORY osr
    PROPERTIES COMPILE_OPTIONS -Wno-tsan)
endif()
