# Each source module (one type or utility group) is its own static library,
# linked to the modules it uses. A module exists once its source file does, so
# the tree builds at every step while modules land one by one.
#
#   kp_module(NAME DIR [EXTRA file-stem...] [DEPS module...])
#
# Sources: DIR/NAME.cpp, DIR/<stem>.cpp for each EXTRA stem, and whatever a
# generator adds to KP_GENERATED_<NAME> (see cmake/i18n.cmake, cmake/marshal.cmake).

set(KP_MODULES "")

function(kp_module name dir)
  cmake_parse_arguments(M "" "" "EXTRA;DEPS" ${ARGN})
  set(KP_MODULES ${KP_MODULES} ${name} PARENT_SCOPE)
  set(KP_MODULE_DIR_${name} ${dir} PARENT_SCOPE)
  set(KP_MODULE_EXTRA_${name} ${M_EXTRA} PARENT_SCOPE)
  set(KP_MODULE_DEPS_${name} ${M_DEPS} PARENT_SCOPE)
endfunction()

# --- platform stand-ins -------------------------------------------------------
kp_module(keltor-mime     platform)
kp_module(keltor          platform EXTRA keltor-init keltor-note keltor-password DEPS kp-i18n)
kp_module(keltor-help     platform DEPS keltor kp-i18n)
kp_module(kd-wm           platform)
kp_module(vesk            platform)
kp_module(vesk-gsf        platform)
# --- application shell --------------------------------------------------------
kp_module(kp-i18n         src/shell)
kp_module(kp-log          src/shell)
kp_module(kp-utils        src/shell EXTRA kp-utils-crypt
          DEPS kp-log kp-i18n vesk keltor keltor-help kd-wm)
kp_module(kp-config       src/shell DEPS kp-utils kp-log)
kp_module(kp-file-entry   src/shell)
kp_module(kp-vfs-utils    src/shell DEPS kp-file-entry keltor-mime)
kp_module(kp-user-timer   src/shell)
# --- data model -----------------------------------------------------------------
kp_module(kp-category         src/model DEPS keltor-mime kp-i18n)
kp_module(kp-restore-failure  src/model DEPS kp-category kp-i18n kp-utils)
kp_module(kp-user-files       src/model DEPS kp-file-entry kp-category kp-log kp-vfs-utils)
kp_module(kp-error-utils      src/model DEPS kp-utils kp-i18n)
kp_module(kp-event            src/model DEPS kp-error-utils kp-restore-failure kp-category)
kp_module(kp-utils-state      src/model DEPS kp-utils kp-restore-failure kp-category kp-log)
kp_module(kp-auto-settings    src/model DEPS kp-utils-state kp-category kp-log)
kp_module(kp-backup-locations src/model DEPS kp-utils kp-config kp-vfs-utils kp-category)
kp_module(kp-backup-info      src/model DEPS kp-vfs-utils kp-utils kp-category gsf-input-crypt)
kp_module(kp-backup-name      src/model DEPS kp-backup-info kp-i18n)
# --- engine ---------------------------------------------------------------------
kp_module(gsf-output-crypt     src/engine DEPS kp-utils)
kp_module(gsf-input-crypt      src/engine DEPS kp-utils)
kp_module(kp-restore-transform src/engine DEPS kp-backup-info kp-utils kp-category kp-log)
kp_module(kp-restore-selection src/engine DEPS kp-vfs-utils)
kp_module(kp-backup-listing    src/engine
          DEPS kp-backup-info kp-restore-selection kp-error-utils gsf-input-crypt vesk-gsf kp-log
               kp-category)
kp_module(kp-marshal           src/engine)
kp_module(kp-archiver          src/engine DEPS kp-event kp-backend kp-log)
kp_module(kp-archiver-zip      src/engine EXTRA kp-archiver-zip-restore kp-archiver-zip-deflate
                                                 kp-archiver-zip-space kp-archiver-zip-places
          DEPS kp-archiver kp-backend kp-backup-info kp-backup-locations kp-user-files kp-config
               kp-vfs-utils kp-restore-transform gsf-output-crypt gsf-input-crypt vesk-gsf kp-log
               kp-utils-state kp-utils kp-restore-selection kp-backup-listing)
kp_module(kp-archiver-check    src/engine
          DEPS kp-archiver kp-backend kp-backup-info kp-error-utils gsf-input-crypt vesk-gsf kp-log
               kp-utils)
kp_module(kp-backend           src/engine
          DEPS kp-marshal kp-archiver kp-archiver-zip kp-archiver-check kp-event kp-error-utils kp-target-manager
               kp-backup-locations kp-backup-info kp-utils kp-utils-state kp-log)
# --- storage targets --------------------------------------------------------------
kp_module(kp-target         src/targets DEPS kp-backup-info kp-vfs-utils kp-error-utils kp-log)
kp_module(kp-target-volume  src/targets DEPS kp-target kp-i18n)
kp_module(kp-target-manager src/targets DEPS kp-target-volume kp-target)
# --- user interface ---------------------------------------------------------------
kp_module(bla-label                 src/ui)
kp_module(kp-ui                     src/ui DEPS keltor bla-label kp-utils kp-category kp-i18n kp-target
                                           kp-backup-info)
kp_module(kp-selection-dialog       src/ui DEPS kp-ui kp-target)
kp_module(kp-target-dialog          src/ui DEPS kp-ui kp-target-manager kp-backup-name)
kp_module(kp-restore-failure-dialog src/ui DEPS kp-ui kp-restore-failure)
kp_module(kp-files-dialog           src/ui
          DEPS kp-ui kp-backup-listing kp-restore-selection kp-target kp-utils kp-i18n)
kp_module(kp-auto-dialog            src/ui
          DEPS kp-ui kp-selection-dialog kp-target-manager kp-auto-settings kp-user-timer kp-log)
# The flows and the main window call each other (the flows parent their
# dialogs on the window); the linker resolves the cycle of static libraries.
kp_module(kp-restore-ui             src/ui
          DEPS kp-ui kp-backend kp-restore-failure-dialog kp-selection-dialog kp-target-manager
               kp-backup-info kp-backup-name kp-error-utils kp-utils-state kp-main-window
               kp-files-dialog kp-backup-listing)
kp_module(kp-backup-ui              src/ui
          DEPS kp-ui kp-backend kp-selection-dialog kp-target-dialog kp-target-manager
               kp-user-files kp-error-utils kp-main-window)
kp_module(kp-check-ui               src/ui
          DEPS kp-ui kp-backend kp-target-manager kp-error-utils kp-main-window)
kp_module(kp-main-window            src/ui
          DEPS kp-ui kp-backend kp-backup-ui kp-restore-ui kp-check-ui kp-target-manager
               kp-utils-state kp-auto-dialog kp-auto-settings kp-backup-name)

# Creates the targets of the modules whose sources exist and links them.
macro(kp_define_modules)
  set(KP_EXISTING_MODULES "")
  foreach(m ${KP_MODULES})
    set(_dir ${KP_MODULE_DIR_${m}})
    set(_srcs "")
    foreach(stem ${m} ${KP_MODULE_EXTRA_${m}})
      if(EXISTS ${CMAKE_SOURCE_DIR}/${_dir}/${stem}.cpp)
        list(APPEND _srcs ${CMAKE_SOURCE_DIR}/${_dir}/${stem}.cpp)
      endif()
    endforeach()
    list(APPEND _srcs ${KP_GENERATED_${m}})
    if(_srcs)
      add_library(${m} STATIC ${_srcs})
      target_compile_options(${m} PRIVATE ${KP_WARNINGS})
      target_link_libraries(${m} PUBLIC kp-deps)
      list(APPEND KP_EXISTING_MODULES ${m})
      string(TOUPPER ${m} _have)
      string(REPLACE "-" "_" _have ${_have})
      target_compile_definitions(kp-deps INTERFACE KP_HAVE_${_have}=1)
    endif()
  endforeach()
  foreach(m ${KP_EXISTING_MODULES})
    foreach(d ${KP_MODULE_DEPS_${m}})
      if(TARGET ${d})
        target_link_libraries(${m} PUBLIC ${d})
      endif()
    endforeach()
  endforeach()
endmacro()
