# Fuzz targets for the readers that take outside bytes (tests/fuzz/<target>_fuzz.cpp becomes fuzz_<target>).
# Built only when clang is found and its compiler-rt ships libFuzzer. The code under test is compiled by g++
# with AddressSanitizer, UndefinedBehaviorSanitizer and trace-pc/trace-cmp coverage (coverage_shim.cpp turns
# trace-pc into counters libFuzzer reads); only the sources named here are instrumented, the rest comes from
# quorva_core, so the main build stays as it is.
#
# CTest, label "fuzz" plus the area of the code: fuzz.<target>.corpus replays every file of
# tests/fuzz/corpus/<target>/ once; fuzz.<target>.run fuzzes for QUORVA_FUZZ_SECONDS and prints the run count.
# Both also take the large seeds fuzz.large_seeds writes first (build/tests/fuzz/large/<target>/, never
# committed). A "// fuzz-options: ..." line of a target's source passes libFuzzer options (a -max_len that
# lets MiB inputs through). A crash leaves its input in build/tests/fuzz/artifacts/; once fixed, the input
# joins the target's corpus.
find_program(QUORVA_CLANG NAMES clang-14 clang)
set(QUORVA_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs in CTest")
if(NOT QUORVA_CLANG)
  message(STATUS "clang not found: fuzz targets are not built")
  return()
endif()
execute_process(COMMAND ${QUORVA_CLANG} -print-file-name=libclang_rt.fuzzer-x86_64.a
                OUTPUT_VARIABLE QUORVA_LIBFUZZER OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${QUORVA_LIBFUZZER}" OR NOT EXISTS "${QUORVA_LIBFUZZER}")
  message(STATUS "libFuzzer not found (libclang-rt-14-dev): fuzz targets are not built")
  return()
endif()

set(QUORVA_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all)
# g++ 12 reports asio's coroutine frames as mismatched new/delete once sanitizers are on; they are not.
set(QUORVA_FUZZ_COMPILE ${QUORVA_FUZZ_SANITIZE} -fsanitize-coverage=trace-pc,trace-cmp
    -fno-omit-frame-pointer -O1 -g -Wno-mismatched-new-delete)

add_library(quorva_fuzz_shim OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/coverage_shim.cpp)
target_compile_options(quorva_fuzz_shim PRIVATE -O2)

set(QUORVA_FUZZ_INSTRUMENTED_SOURCES
  ${PROJECT_SOURCE_DIR}/src/storage/json.cpp
  ${PROJECT_SOURCE_DIR}/src/config/settings.cpp
  ${PROJECT_SOURCE_DIR}/src/config/sampling_config.cpp
  ${PROJECT_SOURCE_DIR}/src/config/runtime_overrides.cpp
  ${PROJECT_SOURCE_DIR}/src/llm/server/sidecar.cpp
  ${PROJECT_SOURCE_DIR}/src/downloads/persistence.cpp
  ${PROJECT_SOURCE_DIR}/src/network/paired_devices.cpp
  ${PROJECT_SOURCE_DIR}/src/llm/hf.cpp
  ${PROJECT_SOURCE_DIR}/src/civitai/asset.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/framing.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/router.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/transport/session.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/transport/codec.cpp
  ${PROJECT_SOURCE_DIR}/src/crypto/noise.cpp
  ${PROJECT_SOURCE_DIR}/src/crypto/responder.cpp
  ${PROJECT_SOURCE_DIR}/src/crypto/base64.cpp
  ${PROJECT_SOURCE_DIR}/src/network/pairing.cpp
  ${PROJECT_SOURCE_DIR}/src/llm/server/protocol.cpp
  ${PROJECT_SOURCE_DIR}/src/llm/gguf_meta.cpp
  ${PROJECT_SOURCE_DIR}/src/llm/metadata/gguf_sniff.cpp
  ${PROJECT_SOURCE_DIR}/src/runtime/http/head.cpp
  ${PROJECT_SOURCE_DIR}/src/runtime/http/release.cpp
  ${PROJECT_SOURCE_DIR}/src/diagnostics/text.cpp
  ${PROJECT_SOURCE_DIR}/src/image/sidecar.cpp
  ${PROJECT_SOURCE_DIR}/src/image/lora_meta.cpp
  ${PROJECT_SOURCE_DIR}/src/image/runner_io.cpp
  ${PROJECT_SOURCE_DIR}/src/image/runner_install.cpp
  ${PROJECT_SOURCE_DIR}/src/llm/server/installer_archive.cpp
  ${PROJECT_SOURCE_DIR}/src/llm/server/release_asset.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/handlers/capabilities.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/handlers/civitai.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/handlers/director.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/handlers/image_assets.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/handlers/image_generate.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/handlers/image_generate/job.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/handlers/image_settings.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/handlers/models/install.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/handlers/pairing/handshake.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/handlers/runtime_settings/ctx_length.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/handlers/runtime_settings/generate.cpp
  ${PROJECT_SOURCE_DIR}/src/network/bridge/handlers/runtime_settings/parsing.cpp)
add_library(quorva_fuzz_instrumented OBJECT ${QUORVA_FUZZ_INSTRUMENTED_SOURCES})
target_compile_options(quorva_fuzz_instrumented PRIVATE ${QUORVA_FUZZ_COMPILE})
target_link_libraries(quorva_fuzz_instrumented PRIVATE quorva_core)

set(QUORVA_FUZZ_RUNNER ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_fuzz.sh)
set(QUORVA_FUZZ_WORK ${CMAKE_CURRENT_BINARY_DIR}/fuzz)

# The seed writer (tests/fuzz/write_seeds.cpp): by hand for the committed corpus, and here for the large seeds.
add_executable(fuzz_write_seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/write_seeds.cpp)
target_link_libraries(fuzz_write_seeds PRIVATE quorva_test_support)
add_test(NAME fuzz.large_seeds COMMAND fuzz_write_seeds --large ${QUORVA_FUZZ_WORK}/large)
set_tests_properties(fuzz.large_seeds PROPERTIES LABELS fuzz FIXTURES_SETUP fuzz_large_seeds)
file(GLOB QUORVA_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${QUORVA_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  # The area whose code the target reads: the first "// area: <label>" line of the source.
  file(STRINGS ${src} area_line LIMIT_COUNT 1 REGEX "^// area: ")
  string(REGEX REPLACE "^// area: " "" area "${area_line}")
  file(STRINGS ${src} options_line LIMIT_COUNT 1 REGEX "^// fuzz-options: ")
  string(REGEX REPLACE "^// fuzz-options: " "" options "${options_line}")
  separate_arguments(options UNIX_COMMAND "${options}")
  add_executable(fuzz_${name} ${src})
  target_compile_options(fuzz_${name} PRIVATE ${QUORVA_FUZZ_COMPILE})
  # The shim and the instrumented copies come first; the first definition of a symbol is the one kept, so
  # libFuzzer's trace-pc refusal and quorva_core's uninstrumented copies give way.
  target_link_libraries(fuzz_${name} PRIVATE quorva_fuzz_shim quorva_fuzz_instrumented
                        -Wl,--allow-multiple-definition ${QUORVA_LIBFUZZER} quorva_test_support)
  target_link_options(fuzz_${name} PRIVATE ${QUORVA_FUZZ_SANITIZE})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  add_test(NAME fuzz.${name}.corpus
           COMMAND ${QUORVA_FUZZ_RUNNER} replay $<TARGET_FILE:fuzz_${name}> ${corpus} ${QUORVA_FUZZ_WORK}
                   ${QUORVA_FUZZ_SECONDS} ${options})
  add_test(NAME fuzz.${name}.run
           COMMAND ${QUORVA_FUZZ_RUNNER} run $<TARGET_FILE:fuzz_${name}> ${corpus} ${QUORVA_FUZZ_WORK}
                   ${QUORVA_FUZZ_SECONDS} ${options})
  set_tests_properties(fuzz.${name}.corpus fuzz.${name}.run PROPERTIES LABELS "${area};fuzz" TIMEOUT 300
                       FIXTURES_REQUIRED fuzz_large_seeds)
endforeach()
