# `cmake --install` into a throw-away prefix: the launcher, the headless runner, the icon and a
# valid menu entry land where a Debian desktop looks for them, and the installed runner answers.
# Run as: cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -P install_test.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

foreach(path bin/kavo-launcher bin/kavo-launcher-headless
             share/icons/hicolor/128x128/apps/brightfold-quellmoor.png
             share/applications/brightfold-quellmoor.desktop)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

execute_process(COMMAND desktop-file-validate "${PREFIX}/share/applications/brightfold-quellmoor.desktop"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "the menu entry does not validate: ${out}")
endif()

file(WRITE "${PREFIX}/command.jsonl" "{\"id\":1,\"cmd\":\"is_debug\",\"args\":{}}\n")
execute_process(COMMAND "${PREFIX}/bin/kavo-launcher-headless"
                INPUT_FILE "${PREFIX}/command.jsonl" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "\"id\":1,\"ok\":")
  message(FATAL_ERROR "the installed runner did not answer (${status}): ${out} ${err}")
endif()
