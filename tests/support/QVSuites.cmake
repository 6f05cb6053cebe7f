# Read by ctest (through each test binary's include file, see
# tests/CMakeLists.txt): registers one test per GoogleTest suite of the
# binary, run as `<binary> --gtest_filter=<Suite>.*`. A process start under
# AddressSanitizer costs about 0.2 s, so a start per suite instead of per
# case is most of what registration can save.
#
# Set by the include file: QV_SUITE_TARGET, QV_SUITE_BINARY, QV_SUITE_LABEL,
# QV_SUITE_LIST (the cached suite list, redone whenever the binary is newer).
#
# The test is named after the suite, so `ctest -R '^Suite$'` runs one suite.
# A suite name already used by an earlier binary gets "<target>." before it.
# Suites named DISABLED_, and suites whose every case is DISABLED_, are
# bodies that sibling tests run in a child process (qvtest::RunSelf); they
# are not registered. A suite whose every case skips exits 77 (see
# QVTestMain.cpp) and shows as skipped.

if(NOT EXISTS "${QV_SUITE_BINARY}")
  add_test("${QV_SUITE_TARGET}_NOT_BUILT" "${QV_SUITE_TARGET}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${QV_SUITE_LIST}" OR "${QV_SUITE_BINARY}" IS_NEWER_THAN "${QV_SUITE_LIST}")
  execute_process(COMMAND "${QV_SUITE_BINARY}" --gtest_list_tests
                  OUTPUT_VARIABLE _qv_listing ERROR_VARIABLE _qv_listing_error
                  RESULT_VARIABLE _qv_listing_result TIMEOUT 120)
  set(_qv_suites "")
  if(_qv_listing_result EQUAL 0)
    string(REPLACE ";" "\\;" _qv_listing "${_qv_listing}")
    string(REPLACE "\n" ";" _qv_lines "${_qv_listing}")
    set(_qv_suite "")
    set(_qv_cases 0)
    # One entry "Suite=cases" per suite; the count orders the runs.
    foreach(_qv_line IN LISTS _qv_lines ITEMS ENDOFLIST)
      if(_qv_line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$" OR _qv_line STREQUAL "ENDOFLIST")
        if(_qv_cases GREATER 0)
          list(APPEND _qv_suites "${_qv_suite}=${_qv_cases}")
        endif()
        set(_qv_suite "${CMAKE_MATCH_1}")
        set(_qv_cases 0)
        if(_qv_suite MATCHES "(^|/)DISABLED_")
          set(_qv_suite "")
        endif()
      elseif(_qv_suite AND _qv_line MATCHES "^  ([A-Za-z0-9_/]+)")
        if(NOT "${CMAKE_MATCH_1}" MATCHES "^DISABLED_")
          math(EXPR _qv_cases "${_qv_cases} + 1")
        endif()
      endif()
    endforeach()
    file(WRITE "${QV_SUITE_LIST}" "${_qv_suites}")
  else()
    # The binary cannot even list its tests: one test runs it whole, so that
    # the failure and its output show in the summary.
    file(REMOVE "${QV_SUITE_LIST}")
    add_test("${QV_SUITE_TARGET}" "${QV_SUITE_BINARY}")
    set_tests_properties("${QV_SUITE_TARGET}" PROPERTIES LABELS "${QV_SUITE_LABEL}")
    return()
  endif()
else()
  file(READ "${QV_SUITE_LIST}" _qv_suites)
endif()

foreach(_qv_entry IN LISTS _qv_suites)
  string(REGEX REPLACE "=.*" "" _qv_suite "${_qv_entry}")
  string(REGEX REPLACE ".*=" "" _qv_cases "${_qv_entry}")
  set(_qv_name "${_qv_suite}")
  list(FIND QV_SUITES_REGISTERED "${_qv_name}" _qv_taken)
  if(NOT _qv_taken EQUAL -1)
    set(_qv_name "${QV_SUITE_TARGET}.${_qv_suite}")
  endif()
  list(APPEND QV_SUITES_REGISTERED "${_qv_name}")
  add_test("${_qv_name}" "${QV_SUITE_BINARY}" "--gtest_filter=${_qv_suite}.*")
  # A first run has no measured times: suites with more cases start first.
  set_tests_properties("${_qv_name}" PROPERTIES LABELS "${QV_SUITE_LABEL}" TIMEOUT 600 SKIP_RETURN_CODE 77
                       COST ${_qv_cases})
  # The test main leaves out the plain driver's data syncs; the crash,
  # power-cut, durability and sync suites (by name) keep them, so that what
  # they check runs exactly as a server runs it.
  if(_qv_suite MATCHES "Crash|PowerCut|Durab|Sync")
    set_tests_properties("${_qv_name}" PROPERTIES ENVIRONMENT "QV_TEST_NO_DATA_SYNC=0")
  endif()
endforeach()
