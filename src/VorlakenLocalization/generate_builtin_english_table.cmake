# Writes the English string table into a C++ source, so that the program carries its English texts
# whatever happens to the table files it reads at run time.
#
#   cmake -DTABLE=<en.lproj/strings.txt> -DSOURCE=<builtin_english_table.cpp>
#         -P generate_builtin_english_table.cmake
#
# The output is rewritten only when its text changes, so an unchanged table rebuilds nothing.

cmake_minimum_required(VERSION 3.25)

foreach(variable TABLE SOURCE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "generate_builtin_english_table: ${variable} is not set")
  endif()
endforeach()

file(READ "${TABLE}" table)
# The table goes into a raw string literal, which must not end inside it.
set(delimiter "vorlaken_table")
string(FIND "${table}" ")${delimiter}\"" end)
if(NOT end EQUAL -1)
  message(FATAL_ERROR "generate_builtin_english_table: ${TABLE} holds ')${delimiter}\"'")
endif()

set(source "// Generated from en.lproj/strings.txt by generate_builtin_english_table.cmake. Do not edit.
#include \"strings_internal.h\"

namespace vorlaken::VorlakenStrings {

std::string_view internal::builtInEnglishTable() noexcept {
  return R\"${delimiter}(${table})${delimiter}\";
}

}  // namespace vorlaken::VorlakenStrings
")

file(WRITE "${SOURCE}.new" "${source}")
file(COPY_FILE "${SOURCE}.new" "${SOURCE}" ONLY_IF_DIFFERENT)
file(REMOVE "${SOURCE}.new")
