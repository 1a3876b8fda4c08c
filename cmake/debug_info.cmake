# RelWithDebInfo builds carry line tables only (-g1): backtraces, sanitizer
# reports and a debugger's stack keep their files and lines, and the
# Asio-heavy files compile in half the time they take with full debug
# information. A value set in the cache by hand is left alone.
foreach(lang C CXX)
  if(CMAKE_${lang}_FLAGS_RELWITHDEBINFO STREQUAL "-O2 -g -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING
        "Flags used by the compiler during RELWITHDEBINFO builds." FORCE)
  endif()
endforeach()
