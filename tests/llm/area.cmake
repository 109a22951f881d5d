# The fuzz test of the GGUF reader and the head sniffers also runs in an AddressSanitizer and
# UndefinedBehaviorSanitizer build of that code, so a hostile model file that reads out of bounds fails
# the suite instead of passing by luck. The instrumented copies of the sources come first on the link line;
# the linker then takes nothing of theirs from quorva_core.
set(QUORVA_LLM_SANITIZED_SOURCES
  ${PROJECT_SOURCE_DIR}/src/llm/gguf_meta.cpp
  ${PROJECT_SOURCE_DIR}/src/llm/metadata.cpp
  ${PROJECT_SOURCE_DIR}/src/llm/metadata/capabilities.cpp
  ${PROJECT_SOURCE_DIR}/src/llm/metadata/filename.cpp
  ${PROJECT_SOURCE_DIR}/src/llm/metadata/gguf_sniff.cpp
  ${PROJECT_SOURCE_DIR}/src/llm/server/sidecar.cpp)
add_executable(test_llm_sanitized ${CMAKE_CURRENT_SOURCE_DIR}/llm/gguf_fuzz_test.cpp ${QUORVA_LLM_SANITIZED_SOURCES})
target_compile_options(test_llm_sanitized PRIVATE
  -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g)
target_link_options(test_llm_sanitized PRIVATE -fsanitize=address,undefined)
target_link_libraries(test_llm_sanitized PRIVATE quorva_test_support GTest::gtest_main)
gtest_discover_tests(test_llm_sanitized
  TEST_PREFIX "sanitized."
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS "llm" TIMEOUT 600)
