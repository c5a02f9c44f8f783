# Coverage of src/ from the counters the test runs left, through gcovr:
#   coverage_reset   removes the counters (before a test run)
#   coverage         prints lines and branches not reached, then the summary
# Branches the compiler adds for exceptions, and those it can prove never
# taken, are not counted: only the code's own decisions are.
find_program(GCOVR_PROGRAM gcovr REQUIRED)
find_program(GCOV_PROGRAM gcov REQUIRED)

set(dispvop_gcovr ${GCOVR_PROGRAM}
  --root ${PROJECT_SOURCE_DIR}
  --object-directory ${PROJECT_BINARY_DIR}
  --gcov-executable ${GCOV_PROGRAM}
  --filter ${PROJECT_SOURCE_DIR}/src/
  --exclude-throw-branches
  --exclude-unreachable-branches)

add_custom_target(coverage_reset
  COMMAND find ${PROJECT_BINARY_DIR} -name "*.gcda" -delete
  COMMENT "Removing coverage counters"
  VERBATIM)

add_custom_target(coverage
  COMMAND ${dispvop_gcovr}
  COMMAND ${dispvop_gcovr} --branches --print-summary
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Coverage of src/"
  VERBATIM)
