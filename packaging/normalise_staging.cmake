# SPDX-License-Identifier: MIT
# Run by CPack once the install is staged and before the package is made: the modes and times of
# what goes in are the package's own, not those of whoever built it. Folders are 0755, programs
# and libraries 0755, everything else 0644, whatever the builder's umask; no file is newer than
# SOURCE_DATE_EPOCH, the time of the last commit, so that two builds of one commit give the
# same package byte for byte.
if(NOT DEFINED CPACK_TEMPORARY_INSTALL_DIRECTORY)
    message(FATAL_ERROR "normalise_staging.cmake runs inside CPack only")
endif()
set(stage ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
find_program(CHMOD chmod REQUIRED)
find_program(FIND find REQUIRED)
find_program(TOUCH touch REQUIRED)

# Folders first, so that nothing below one is out of reach while the rest is judged.
execute_process(COMMAND ${FIND} ${stage} -type d -exec ${CHMOD} 0755 {} +
    RESULT_VARIABLE failed)
if(NOT failed)
    # What anyone may run keeps its execute bits, as 0755; the rest is 0644. No set-id bit, no
    # group or other write survives.
    execute_process(COMMAND ${FIND} ${stage} -type f -perm /0111 -exec ${CHMOD} 0755 {} +
        RESULT_VARIABLE failed)
endif()
if(NOT failed)
    execute_process(COMMAND ${FIND} ${stage} -type f ! -perm /0111 -exec ${CHMOD} 0644 {} +
        RESULT_VARIABLE failed)
endif()
if(NOT failed AND DEFINED ENV{SOURCE_DATE_EPOCH})
    # Clamped: a file older than the commit keeps its time, as dpkg-buildpackage does.
    execute_process(COMMAND ${FIND} ${stage} -newermt @$ENV{SOURCE_DATE_EPOCH}
        -exec ${TOUCH} -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
        RESULT_VARIABLE failed)
endif()
if(failed)
    message(FATAL_ERROR "could not set the modes and times in ${stage}: ${failed}")
endif()
