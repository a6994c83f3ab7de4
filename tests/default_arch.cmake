# A build of the plug-in whose built-in default architecture is a name the
# installed architecture table does not know, as on a platform the plug-in
# has not been ported to, and the program that tests its complaint.
set(tovix_unported_arch "unported-arch")
tovix_add_plugin(tovix-unported TOVIX_DEFAULT_ARCH="${tovix_unported_arch}")

add_executable(default_arch_complaint
  ${CMAKE_CURRENT_LIST_DIR}/default_arch_complaint.cpp)
target_include_directories(default_arch_complaint PRIVATE
  ${PROJECT_SOURCE_DIR}/tovix ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(default_arch_complaint PRIVATE ${TOVIX_WARNINGS})
target_compile_definitions(default_arch_complaint PRIVATE
  TOVIX_LIBRARY_PATH="$<TARGET_FILE:tovix>"
  TOVIX_UNPORTED_PATH="$<TARGET_FILE:tovix-unported>"
  TOVIX_UNPORTED_ARCH="${tovix_unported_arch}")
target_link_libraries(default_arch_complaint PRIVATE
  GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
add_dependencies(default_arch_complaint tovix tovix-unported)
gtest_discover_tests(default_arch_complaint DISCOVERY_TIMEOUT 60)
