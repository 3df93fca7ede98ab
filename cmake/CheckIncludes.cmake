# Run by ekvar_check_includes (cmake -DLIST_FILE=... -DSTAMP=... -P CheckIncludes.cmake):
# fails when a file of the target includes a project header outside the folders it may see,
# or when code outside a tests/ folder includes a tests/ header (the benchmarks and load
# drivers of bench/ run on the tests' harness, and may). Headers that are not the
# project's (the system's, the packages') are not checked.
include(${LIST_FILE})

set(include_regex "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]+)[\">]")
set(refused "")
foreach(file IN LISTS EKVAR_FILES)
  file(RELATIVE_PATH file_rel ${EKVAR_ROOT} ${file})
  get_filename_component(file_dir ${file} DIRECTORY)
  file(STRINGS ${file} lines REGEX "${include_regex}")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${include_regex}" _ "${line}")
    set(quote "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    # Found as the compiler finds it: a quoted name beside the including file first, then
    # from the project's root (the one include directory of every project library).
    if(quote STREQUAL "\"" AND EXISTS ${file_dir}/${name} AND NOT IS_DIRECTORY ${file_dir}/${name})
      get_filename_component(header ${file_dir}/${name} ABSOLUTE)
    elseif(EXISTS ${EKVAR_ROOT}/${name} AND NOT IS_DIRECTORY ${EKVAR_ROOT}/${name})
      get_filename_component(header ${EKVAR_ROOT}/${name} ABSOLUTE)
    else()
      continue()
    endif()
    file(RELATIVE_PATH header_rel ${EKVAR_ROOT} ${header})
    if(header_rel MATCHES "^\\.\\./")
      continue()
    endif()

    set(visible FALSE)
    foreach(folder IN LISTS EKVAR_FOLDERS)
      string(FIND "${header_rel}" "${folder}/" at)
      if(at EQUAL 0)
        set(visible TRUE)
        break()
      endif()
    endforeach()
    if(NOT visible)
      list(APPEND refused "${file_rel}: includes ${header_rel}, outside what ${EKVAR_TARGET} may see")
    elseif(header_rel MATCHES "(^|/)tests/" AND NOT file_rel MATCHES "(^|/)tests/|^bench/")
      list(APPEND refused "${file_rel}: includes ${header_rel}, a test header, outside a tests/ folder or bench/")
    endif()
  endforeach()
endforeach()

if(refused)
  list(JOIN EKVAR_FOLDERS ", " seen)
  list(JOIN refused "\n  " text)
  message(FATAL_ERROR "Includes refused in ${EKVAR_TARGET} (it sees only ${seen}):\n  ${text}\n"
                      "A library includes only its own folder and the libraries it links.")
endif()
file(TOUCH ${STAMP})
