# Included right after project() when bench/run.sh configures the sources of
# an older commit (CMAKE_PROJECT_INCLUDE), so that the reference builds get
# the hardening flags of this checkout's cmake/hardening.cmake. The run
# turns off the older commit's own hardening (DISPVOP_HARDEN=OFF) where it
# has one, so no flag comes from a second list.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/hardening.cmake)
dispvop_harden()
