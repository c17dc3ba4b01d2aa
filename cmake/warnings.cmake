# The project's warning set, for its own code (not the generated protocol-buffer
# sources): the usual developer set, clean with -Werror (TZ61_WERROR=ON, as the
# test script builds). -Wrestrict stays off: g++ 12 at -O2 gives a false one on
# "literal" + std::string&&. -Wnull-dereference is left out of the set: Asio's
# inlined scheduler trips it at call sites in our code.
add_library(tz61_warnings INTERFACE)
target_compile_options(tz61_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wconversion -Wsign-conversion -Wold-style-cast -Wcast-qual -Wformat=2 -Wimplicit-fallthrough
  -Wno-restrict
  $<$<CXX_COMPILER_ID:GNU>:-Wuseless-cast -Wlogical-op -Wduplicated-cond -Wduplicated-branches>)
if(TZ61_WERROR)
  target_compile_options(tz61_warnings INTERFACE -Werror)
endif()
