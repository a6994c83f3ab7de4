# decoder_standin: a GoogleTest program with the plug-in's source compiled
# into it, built with the plug-in's own definitions.  Its internal functions
# are callable there, and the program puts its own `disassembler` in front of
# the opcodes library's, so that a test can bind a scripted decoder that
# records what the plug-in hands it.
add_executable(decoder_standin ${CMAKE_CURRENT_SOURCE_DIR}/decoder_standin.cpp)
target_include_directories(decoder_standin PRIVATE
  ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tovix ${CMAKE_CURRENT_SOURCE_DIR}
  ${OPCODES_INCLUDE_DIR} ${BFD_INCLUDE_DIR})
target_compile_definitions(decoder_standin PRIVATE
  TOVIX_BINUTILS_RELEASE="${TOVIX_BINUTILS_RELEASE}"
  TOVIX_PLATFORM_OPTIONS="${TOVIX_PLATFORM_OPTIONS}"
  # host.h names the built plug-in; this program never loads it.
  TOVIX_LIBRARY_PATH="$<TARGET_FILE:tovix>")
target_compile_options(decoder_standin PRIVATE ${TOVIX_WARNINGS})
target_link_libraries(decoder_standin PRIVATE
  GTest::gtest GTest::gtest_main ${OPCODES_LIBRARY} ${BFD_LIBRARY}
  ${CMAKE_DL_LIBS})
gtest_discover_tests(decoder_standin DISCOVERY_TIMEOUT 60)
