# What keeps a fresh build short on two cores. Most of a file's compile time goes to the same
# few headers (Asio, Beast, JSON, spdlog, the standard library; gtest for the tests) and to
# the debug information of what they instantiate, so:
#   - those headers are precompiled once for the core libraries and once for the tests, and
#     every other library or test reuses its header (SKIFFLINE_PCH, on by default);
#   - a build for the sanitizers keeps line tables only: its reports name files and lines,
#     and full debug information of every instantiated template doubles its compile time.
option(SKIFFLINE_PCH "Precompile the headers most files include" ON)

set(SKIFFLINE_PCH_CORE ${CMAKE_SOURCE_DIR}/cmake/pch/core.hpp)
set(SKIFFLINE_PCH_TESTS ${CMAKE_SOURCE_DIR}/cmake/pch/tests.hpp)

# skiffline_precompile(<target> CORE|TESTS): the first target of a kind compiles its header,
# every later one reuses that. A reused header is only valid with the same compile flags and
# the same definitions of the macros it looks at, which is why every core library inherits
# the Boost and spdlog definitions from skiffline_util (src/util/CMakeLists.txt), and why a
# header that does not fit is reported (-Winvalid-pch) instead of silently compiled again.
function(skiffline_precompile target kind)
  if(NOT SKIFFLINE_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY skiffline_pch_owner_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${SKIFFLINE_PCH_${kind}})
    set_property(GLOBAL PROPERTY skiffline_pch_owner_${kind} ${target})
  endif()
  target_compile_options(${target} PRIVATE -Winvalid-pch)
  # GCC 12 misjudges std::string code it inlines from a precompiled header (the same file may
  # compile clean with the header read as text): each spot where it warns is silenced alone,
  # with the reason, by src/util/gcc12_string_warnings.hpp; every other warning fails a -Werror
  # build.
endfunction()
