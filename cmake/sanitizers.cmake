add_library(tz61_sanitizers INTERFACE)
if(TZ61_SANITIZE STREQUAL "address")
  target_compile_options(tz61_sanitizers INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tz61_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(TZ61_SANITIZE STREQUAL "thread")
  # GCC warns that ThreadSanitizer does not model std::atomic_thread_fence,
  # which Asio's handler invocation uses; the scheduler's own locks order
  # those handlers anyway.
  target_compile_options(tz61_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(tz61_sanitizers INTERFACE -fsanitize=thread)
elseif(NOT TZ61_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TZ61_SANITIZE must be empty, address or thread")
endif()
