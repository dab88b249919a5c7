# The README's offline installs of the Python package, as pasted: into a
# folder with --target, and into a venv that sees Debian's numpy. pip may
# not reach any index. Each install then carries a record through the
# library built here.
file(REMOVE_RECURSE ${WORK_DIR})
# pip builds in the source tree: give it a copy.
file(COPY ${SOURCE_DIR}/ DESTINATION ${WORK_DIR}/python
     PATTERN tests EXCLUDE PATTERN bench EXCLUDE PATTERN __pycache__ EXCLUDE PATTERN build EXCLUDE)
set(ENV{PIP_NO_INDEX} 1)
set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
set(ENV{TOLVANE_LIBRARY} ${LIBRARY})

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# No semicolon in it: CMake would split the program there.
set(check "import sys, tolvane\n\
w = tolvane.Writer(sys.argv[1], freq=1000)\n\
r = tolvane.Reader(sys.argv[1])\n\
w.write(b'abcd')\n\
got = r.read()\n\
r.close()\n\
w.close()\n\
tolvane.remove_stream(sys.argv[1])\n\
print(tolvane.__file__ if got == b'abcd' else 'read %r' % got)\n")

run("pip install --target" ${PYTHON} -m pip install --no-build-isolation --no-deps --target DIR ./python)
set(ENV{PYTHONPATH} ${WORK_DIR}/DIR)
run("importing from DIR" ${PYTHON} -c "${check}" ${WORK_DIR}/s1)
if(NOT out MATCHES "^${WORK_DIR}/DIR/tolvane/")
  message(FATAL_ERROR "the package in DIR did not carry the record: ${out}")
endif()
unset(ENV{PYTHONPATH})

run("making the venv" ${PYTHON} -m venv --system-site-packages venv)
run("pip install into the venv" venv/bin/pip install --no-build-isolation ./python)
run("importing in the venv" venv/bin/python -c "${check}" ${WORK_DIR}/s2)
if(NOT out MATCHES "^${WORK_DIR}/venv/lib/")
  message(FATAL_ERROR "the venv's package did not carry the record: ${out}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
