# cmake --install into a fresh prefix: the binary, its resources beside it,
# and a valid desktop entry with its icon where the XDG conventions look.
# Run with -DBUILD=<build folder> -DPREFIX=<empty folder>.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()
foreach(file bin/quorvane share/quorvane/sample.pcm share/applications/com.quorvane.mobile.desktop
             share/icons/hicolor/scalable/apps/com.quorvane.mobile.svg)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
  execute_process(COMMAND ${VALIDATE} ${PREFIX}/share/applications/com.quorvane.mobile.desktop
                  RESULT_VARIABLE valid OUTPUT_VARIABLE report ERROR_VARIABLE report)
  if(NOT valid EQUAL 0)
    message(FATAL_ERROR "the desktop entry is not valid:\n${report}")
  endif()
endif()
# The installed binary runs and reads its command line (no display needed for that).
execute_process(COMMAND ${PREFIX}/bin/quorvane --no-such-option RESULT_VARIABLE refused OUTPUT_QUIET ERROR_QUIET)
if(NOT refused EQUAL 2)
  message(FATAL_ERROR "the installed binary did not refuse an unknown option: ${refused}")
endif()
file(REMOVE_RECURSE ${PREFIX})
