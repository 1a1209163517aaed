# cmake -DPROGRAM=<kolvarin> -DOUT=<dir> [-DEMULATOR=<runner>] -P completions.cmake
# (EMULATOR runs a cross-built PROGRAM, qemu-user for an ARM build.)
# Writes OUT/kolvarin.{bash,zsh,fish} from `kolvarin completion <shell>`. A shell
# whose script the program cannot write (yet) is left out with a warning, so
# the install skips it rather than the build failing.
file(MAKE_DIRECTORY ${OUT})
foreach(shell bash zsh fish)
    execute_process(COMMAND ${EMULATOR} ${PROGRAM} completion ${shell}
        OUTPUT_VARIABLE script ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(rc STREQUAL "0" AND NOT script STREQUAL "")
        file(WRITE ${OUT}/kolvarin.${shell}.new "${script}")
        file(RENAME ${OUT}/kolvarin.${shell}.new ${OUT}/kolvarin.${shell})
    else()
        file(REMOVE ${OUT}/kolvarin.${shell})
        string(STRIP "${err}" err)
        message(WARNING "no ${shell} completion: `kolvarin completion ${shell}` ended with ${rc}: ${err}")
    endif()
endforeach()
file(TOUCH ${OUT}/stamp)
