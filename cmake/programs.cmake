# The deliverables: the application as a shared object exporting main, the
# launcher that loads it, the privileged helper and the command-line front end.

set(KP_APP_MODULES ${KP_EXISTING_MODULES})

add_library(vesk-backup-app SHARED ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
set_target_properties(vesk-backup-app PROPERTIES OUTPUT_NAME vesk-backup PREFIX "" SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_compile_options(vesk-backup-app PRIVATE ${KP_WARNINGS})
target_link_libraries(vesk-backup-app PRIVATE ${KP_APP_MODULES})
target_link_options(vesk-backup-app PRIVATE -Wl,--no-undefined)

add_executable(vesk-backup ${CMAKE_SOURCE_DIR}/platform/vesk-launcher.cpp)
set_target_properties(vesk-backup PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_compile_options(vesk-backup PRIVATE ${KP_WARNINGS})
target_compile_definitions(vesk-backup PRIVATE
  KP_APP_LIBDIR="${CMAKE_INSTALL_FULL_LIBDIR}/vesk-backup")
target_link_libraries(vesk-backup PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(vesk-backup vesk-backup-app)

# The helper runs as root through sudo: it uses the C library and nothing else.
add_executable(vesk-backup-restore-locale ${CMAKE_SOURCE_DIR}/helper/vesk-backup-restore-locale.cpp)
set_target_properties(vesk-backup-restore-locale PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin LINKER_LANGUAGE C)
target_compile_options(vesk-backup-restore-locale PRIVATE ${KP_WARNINGS} -fno-exceptions -fno-rtti)

if(EXISTS ${CMAKE_SOURCE_DIR}/src/cli/vesk-backup-cli.cpp)
  file(GLOB KP_CLI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/cli/*.cpp)
  add_executable(vesk-backup-cli ${KP_CLI_SOURCES})
  set_target_properties(vesk-backup-cli PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  target_compile_options(vesk-backup-cli PRIVATE ${KP_WARNINGS})
  target_link_libraries(vesk-backup-cli PRIVATE ${KP_APP_MODULES})
  install(TARGETS vesk-backup-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(TARGETS vesk-backup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vesk-backup-app LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/vesk-backup)
install(TARGETS vesk-backup-restore-locale RUNTIME DESTINATION /usr/sbin)
if(EXISTS ${CMAKE_SOURCE_DIR}/data/CMakeLists.txt)
  add_subdirectory(data)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/po/CMakeLists.txt)
  add_subdirectory(po)
endif()
