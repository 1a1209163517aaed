# BRIDGE_DBUS_DAEMON and BRIDGE_STANDIN_PYTHON, for the BlueZ stand-in that the
# integration tests and the benchmarks run on a private bus. The stand-in needs
# dbus-python and PyGObject, which the distribution's interpreter has even
# where another python3 comes first on PATH.
find_program(BRIDGE_DBUS_DAEMON dbus-daemon)
find_program(bridge_path_python3 python3)
set(BRIDGE_STANDIN_PYTHON "" CACHE FILEPATH "Python 3 with the dbus and gi modules")
if(NOT BRIDGE_STANDIN_PYTHON)
    foreach(candidate ${bridge_path_python3} /usr/bin/python3)
        if(candidate AND EXISTS ${candidate} AND NOT BRIDGE_STANDIN_PYTHON)
            execute_process(COMMAND ${candidate} -c "import dbus, dbus.mainloop.glib, gi"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
            if(rc EQUAL 0)
                set(BRIDGE_STANDIN_PYTHON ${candidate} CACHE FILEPATH
                    "Python 3 with the dbus and gi modules" FORCE)
            endif()
        endif()
    endforeach()
endif()
