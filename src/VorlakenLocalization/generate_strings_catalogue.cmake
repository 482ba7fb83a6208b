# Generates the catalogue's accessors from strings_catalogue.txt.
#
#   cmake -DLIST=<strings_catalogue.txt> -DHEADER=<strings_catalogue.h> -DSOURCE=<strings_catalogue.cpp>
#         -P generate_strings_catalogue.cmake
#
# Fails when a key breaks the key grammar, when a key or an accessor name appears twice, or when
# the line "%not-in-interface-resources" appears more than once. The outputs are rewritten only
# when their text changes, so an unchanged list rebuilds nothing.

cmake_minimum_required(VERSION 3.25)

foreach(variable LIST HEADER SOURCE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "generate_strings_catalogue: ${variable} is not set")
  endif()
endforeach()

# A key is "vorlaken." and two to five more segments; a segment is words joined by "-"; a word is
# lower-case ASCII letters and digits.
function(check_key key line_number)
  string(REPLACE "." ";" segments "${key}")
  list(LENGTH segments segment_count)
  list(GET segments 0 first)
  if(NOT first STREQUAL "vorlaken" OR segment_count LESS 3 OR segment_count GREATER 6)
    message(FATAL_ERROR "strings_catalogue.txt:${line_number}: malformed key '${key}'")
  endif()
  foreach(segment IN LISTS segments)
    if(NOT segment MATCHES "^[a-z0-9]+(-[a-z0-9]+)*$")
      message(FATAL_ERROR "strings_catalogue.txt:${line_number}: malformed key '${key}'")
    endif()
  endforeach()
endfunction()

function(accessor_by_rule key out)
  string(REGEX REPLACE "^vorlaken\\." "" rest "${key}")
  string(REGEX REPLACE "[.-]" ";" words "${rest}")
  set(name "")
  set(first TRUE)
  foreach(word IN LISTS words)
    if(first)
      set(name "${word}")
      set(first FALSE)
    elseif(word STREQUAL "id")
      string(APPEND name "ID")
    elseif(word STREQUAL "icloud")
      string(APPEND name "ICloud")
    elseif(word STREQUAL "iphone")
      string(APPEND name "IPhone")
    elseif(word MATCHES "^[0-9]")
      string(APPEND name "${word}")
    else()
      string(SUBSTRING "${word}" 0 1 head)
      string(SUBSTRING "${word}" 1 -1 tail)
      string(TOUPPER "${head}" head)
      string(APPEND name "${head}${tail}")
    endif()
  endforeach()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

file(STRINGS "${LIST}" lines ENCODING UTF-8)
set(keys "")
set(accessors "")
set(line_number 0)
# The number of keys before "%not-in-interface-resources": the length of interfaceResources().
set(interface_count "")
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(line STREQUAL "%not-in-interface-resources")
    if(NOT interface_count STREQUAL "")
      message(FATAL_ERROR "strings_catalogue.txt:${line_number}: '${line}' appears twice")
    endif()
    list(LENGTH keys interface_count)
    continue()
  endif()
  if(NOT line MATCHES "^([^ ]+)( ([a-z][A-Za-z0-9]*))?$")
    message(FATAL_ERROR "strings_catalogue.txt:${line_number}: expected a key and an optional accessor")
  endif()
  set(key "${CMAKE_MATCH_1}")
  set(accessor "${CMAKE_MATCH_3}")
  check_key("${key}" ${line_number})
  if(accessor STREQUAL "")
    accessor_by_rule("${key}" accessor)
  endif()
  if(key IN_LIST keys)
    message(FATAL_ERROR "strings_catalogue.txt:${line_number}: '${key}' is listed twice")
  endif()
  if(accessor IN_LIST accessors)
    message(FATAL_ERROR "strings_catalogue.txt:${line_number}: accessor '${accessor}' is used twice")
  endif()
  list(APPEND keys "${key}")
  list(APPEND accessors "${accessor}")
endforeach()

list(LENGTH keys count)
if(interface_count STREQUAL "")
  set(interface_count ${count})
endif()
set(header "// Generated from strings_catalogue.txt by generate_strings_catalogue.cmake. Do not edit.
#pragma once

#include <cstddef>

#include \"VorlakenLocalization/localized_string_resource.h\"

namespace vorlaken::VorlakenStrings {

// The number of catalogue keys, each with its accessor.
inline constexpr std::size_t catalogueKeyCount = ${count};
// The length of interfaceResources(): the keys of the published list, which come first. The keys
// after them are the program's own.
inline constexpr std::size_t interfaceResourceCount = ${interface_count};

// One accessor per key: each call makes a new resource of the key (see resource()).
")
set(definitions "")
set(entries "")
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  list(GET keys ${index} key)
  list(GET accessors ${index} accessor)
  string(APPEND header "LocalizedStringResource ${accessor}();\n")
  string(APPEND definitions
    "LocalizedStringResource ${accessor}() { return internal::resource(\"${key}\"); }\n")
  string(APPEND entries "      {\"${key}\", \"${accessor}\", &${accessor}},\n")
endforeach()
string(APPEND header "
}  // namespace vorlaken::VorlakenStrings
")

set(source "// Generated from strings_catalogue.txt by generate_strings_catalogue.cmake. Do not edit.
#include \"VorlakenLocalization/strings.h\"
#include \"strings_internal.h\"

namespace vorlaken::VorlakenStrings {

${definitions}
std::span<const internal::CatalogueEntry> internal::catalogueEntries() noexcept {
  static constexpr CatalogueEntry entries[] = {
${entries}  };
  return entries;
}

}  // namespace vorlaken::VorlakenStrings
")

foreach(pair "HEADER;header" "SOURCE;source")
  list(GET pair 0 path_variable)
  list(GET pair 1 text_variable)
  set(path "${${path_variable}}")
  file(WRITE "${path}.new" "${${text_variable}}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endforeach()
