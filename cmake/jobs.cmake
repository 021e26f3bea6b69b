# Sets <compile>, <heavy> and <link> to the number of jobs of each pool the
# build runs at once: ordinary compiles, the compiles of the heaviest units
# (the engine's test batches, which need about twice the memory of the rest)
# and links. The counts come from ORVEL_COMPILE_JOBS / ORVEL_LINK_JOBS where
# they are given, or else from the cores and the memory: what is available
# now, less a reserve for the rest of the machine, and at most
# ORVEL_BUILD_MEMORY_MB. Links and heavy compiles take their shares first, so
# that the worst moment, every pool full of its largest units, still fits.
function(orvel_build_jobs compile heavy link)
  # The cores this process may run on (nproc follows the affinity mask, as
  # under taskset), else the machine's.
  execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE nproc_failed ERROR_QUIET)
  if(nproc_failed OR NOT cores MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  cmake_host_system_information(RESULT available QUERY AVAILABLE_PHYSICAL_MEMORY)
  math(EXPR budget "${available} - 2000")
  if(budget GREATER ORVEL_BUILD_MEMORY_MB)
    set(budget ${ORVEL_BUILD_MEMORY_MB})
  endif()

  if(ORVEL_LINK_JOBS)
    set(links ${ORVEL_LINK_JOBS})
  else()
    math(EXPR links "${budget} / 8 / ${ORVEL_LINK_JOB_MB}")
  endif()
  if(links LESS 1)
    set(links 1)
  endif()

  if(ORVEL_COMPILE_JOBS)
    # A given count holds for all compiles together; a third of it (at least
    # one) is kept for the heavy units.
    math(EXPR heavies "(${ORVEL_COMPILE_JOBS} + 2) / 3")
    math(EXPR compiles "${ORVEL_COMPILE_JOBS} - ${heavies}")
    if(compiles LESS 1)
      set(compiles 1)
    endif()
  else()
    math(EXPR heavies "${budget} / 2 / ${ORVEL_HEAVY_JOB_MB}")
    if(heavies LESS 1)
      set(heavies 1)
    endif()
    math(EXPR left "${budget} - ${links} * ${ORVEL_LINK_JOB_MB} - ${heavies} * ${ORVEL_HEAVY_JOB_MB}")
    math(EXPR compiles "${left} / ${ORVEL_COMPILE_JOB_MB}")
    # Where memory allows more, no more compiles than cores, three eighths of
    # them heavy: that share is the heavy units' share of the compile time,
    # so both pools end together, and a compile beyond the cores only slows
    # the others down.
    math(EXPR core_heavies "${cores} * 3 / 8")
    if(core_heavies LESS 1)
      set(core_heavies 1)
    endif()
    if(heavies GREATER core_heavies)
      set(heavies ${core_heavies})
    endif()
    math(EXPR core_compiles "${cores} - ${heavies}")
    if(compiles GREATER core_compiles)
      set(compiles ${core_compiles})
    endif()
    if(compiles LESS 1)
      set(compiles 1)
    endif()
  endif()
  foreach(n compiles heavies links)
    if(${n} GREATER cores)
      set(${n} ${cores})
    endif()
  endforeach()

  message(STATUS "Build jobs: ${compiles} compile, ${heavies} heavy compile, ${links} link "
                 "(${cores} cores, ${available} MB available)")
  set(${compile} ${compiles} PARENT_SCOPE)
  set(${heavy} ${heavies} PARENT_SCOPE)
  set(${link} ${links} PARENT_SCOPE)
endfunction()
