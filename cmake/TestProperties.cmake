# Read by ctest (ekvar_test's TEST_PROPERTIES): gives the discovered cases of the test program
# EKVAR_PROGRAM whose names (Suite.Case, without the program's prefix) match a regex the
# property and value that follow it in EKVAR_PROPERTIES. A regex that matches no case (a test
# renamed or gone) is said at every run, once the program's cases are known.
set(_ekvar_tests "${${EKVAR_PROGRAM}_TESTS}")
string(LENGTH "${EKVAR_PROGRAM}." _ekvar_prefix)
set(_ekvar_rest "${EKVAR_PROPERTIES}")
while(_ekvar_rest)
  list(POP_FRONT _ekvar_rest _ekvar_regex _ekvar_property _ekvar_value)
  set(_ekvar_matched FALSE)
  foreach(_ekvar_test IN LISTS _ekvar_tests)
    string(SUBSTRING "${_ekvar_test}" ${_ekvar_prefix} -1 _ekvar_case)
    if(_ekvar_case MATCHES "${_ekvar_regex}")
      set_tests_properties("${_ekvar_test}" PROPERTIES ${_ekvar_property} "${_ekvar_value}")
      set(_ekvar_matched TRUE)
    endif()
  endforeach()
  if(_ekvar_tests AND NOT _ekvar_matched)
    message(WARNING "${EKVAR_PROGRAM}: no test matches ${_ekvar_regex}")
  endif()
endwhile()
