# What ./run does, in a scratch folder, as on a machine without the tests'
# packages: GoogleTest may not be found, and the program must still build.
# Called with -DSOURCE=<the project> -DSCRATCH=<a folder to build in>.
file(READ "${SOURCE}/run" run)
if(NOT run MATCHES "cmake --preset program")
    message(FATAL_ERROR "./run no longer configures with the program preset: update this test with it")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" --preset program -B "${SCRATCH}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring as ./run does failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${SCRATCH}" --target project1 -j2 RESULT_VARIABLE built)
if(NOT built EQUAL 0)
    message(FATAL_ERROR "building the program as ./run does failed")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
