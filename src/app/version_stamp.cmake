# Writes the version stamp: the release, the seven-digit source revision and
# the UTC build time. A build outside git says so in the revision.
execute_process(COMMAND git -C ${SRC} rev-parse --short=7 HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR rev STREQUAL "")
  set(rev "unknown (built outside git)")
endif()
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUT}.tmp
"namespace marrowgate::app {
extern const char kVersion[] = \"${VERSION}\";
extern const char kRevision[] = \"${rev}\";
extern const char kBuildTime[] = \"${built}\";
}  // namespace marrowgate::app
")
file(RENAME ${OUT}.tmp ${OUT})
