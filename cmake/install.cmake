# Install rules: the production module, into a folder where the interpreter finds it, and
# the udev rule that gives users access to the adapters' usbfs nodes. Nothing of the
# simulator, the tests or the benchmarks is installed.
#
# The module's folder follows the prefix given at install time (`cmake --install build
# --prefix DIR`), so it is computed when the install runs, from what the interpreter told
# at configure time: a prefix that one of its installation schemes uses for a folder on its
# default module path (for Debian's /usr/bin/python3: /usr/local and /usr) gets that
# folder; any other prefix gets the layout of a virtual environment.

set(NORVO_PYTHON_INSTALL_DIR "" CACHE STRING
  "Folder for the module, absolute or relative to the install prefix (empty: from the prefix)")
set(NORVO_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Folder for the udev rule, absolute or relative to the install prefix")

if(NOT NORVO_SANITIZE STREQUAL "")
  # The instrumented module only loads with the sanitizer runtime preloaded.
  install(CODE "message(FATAL_ERROR
    \"A sanitizer build (NORVO_SANITIZE=${NORVO_SANITIZE}) is not installable\")")
  return()
endif()

if(NORVO_BUILD_PYTHON)
  execute_process(
    COMMAND ${Python_EXECUTABLE} -I -c [[
import site, sysconfig
sites = {path.rstrip("/") for path in site.getsitepackages()}
seen = set()
for scheme in [sysconfig.get_default_scheme(), *sysconfig.get_scheme_names()]:
    paths = sysconfig.get_paths(scheme)
    prefix, folder = paths["data"].rstrip("/") or "/", paths["platlib"].rstrip("/")
    if folder in sites and prefix not in seen:
        seen.add(prefix)
        print("scheme", prefix, folder, sep="\t")
marker = "/norvo-prefix"
fallback = sysconfig.get_path("platlib", "venv", {"base": marker, "platbase": marker})
print("fallback", fallback[len(marker) + 1:], sep="\t")
]]
    OUTPUT_VARIABLE norvo_schemes_output
    RESULT_VARIABLE norvo_schemes_status)
  if(NOT norvo_schemes_status EQUAL 0)
    message(FATAL_ERROR "${Python_EXECUTABLE} could not name its module folders")
  endif()
  set(NORVO_PYTHON_SCHEME_PREFIXES "")
  set(NORVO_PYTHON_SCHEME_DIRS "")
  set(NORVO_PYTHON_FALLBACK_DIR "")
  string(REPLACE "\n" ";" norvo_schemes_lines "${norvo_schemes_output}")
  foreach(line IN LISTS norvo_schemes_lines)
    string(REPLACE "\t" ";" fields "${line}")
    list(LENGTH fields count)
    if(count EQUAL 3)
      list(GET fields 1 prefix)
      list(GET fields 2 folder)
      list(APPEND NORVO_PYTHON_SCHEME_PREFIXES "${prefix}")
      list(APPEND NORVO_PYTHON_SCHEME_DIRS "${folder}")
    elseif(count EQUAL 2)
      list(GET fields 1 NORVO_PYTHON_FALLBACK_DIR)
    endif()
  endforeach()
  if(NORVO_PYTHON_FALLBACK_DIR STREQUAL "")
    message(FATAL_ERROR "${Python_EXECUTABLE} named no virtual-environment module folder")
  endif()

  string(CONFIGURE [[
set(norvo_prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT norvo_prefix STREQUAL "/")
  string(REGEX REPLACE "/+$" "" norvo_prefix "${norvo_prefix}")
endif()
set(norvo_python_dir "@NORVO_PYTHON_INSTALL_DIR@")
if(norvo_python_dir STREQUAL "")
  set(norvo_python_dir "${norvo_prefix}/@NORVO_PYTHON_FALLBACK_DIR@")
  set(norvo_scheme_prefixes "@NORVO_PYTHON_SCHEME_PREFIXES@")
  set(norvo_scheme_dirs "@NORVO_PYTHON_SCHEME_DIRS@")
  foreach(scheme_prefix scheme_dir IN ZIP_LISTS norvo_scheme_prefixes norvo_scheme_dirs)
    if(norvo_prefix STREQUAL scheme_prefix)
      set(norvo_python_dir "${scheme_dir}")
      break()
    endif()
  endforeach()
elseif(NOT IS_ABSOLUTE "${norvo_python_dir}")
  set(norvo_python_dir "${norvo_prefix}/${norvo_python_dir}")
endif()
file(INSTALL DESTINATION "${norvo_python_dir}" TYPE SHARED_LIBRARY
  FILES "$<TARGET_FILE:norvo_pythoncan_ext>")
if(CMAKE_INSTALL_DO_STRIP AND NOT "@CMAKE_STRIP@" STREQUAL "")
  execute_process(COMMAND "@CMAKE_STRIP@" --strip-unneeded
    "$ENV{DESTDIR}${norvo_python_dir}/$<TARGET_FILE_NAME:norvo_pythoncan_ext>"
    COMMAND_ERROR_IS_FATAL ANY)
endif()
]] norvo_install_module @ONLY)
  install(CODE "${norvo_install_module}")
endif()

install(FILES ${CMAKE_SOURCE_DIR}/udev/70-norvo-can.rules DESTINATION "${NORVO_UDEV_RULES_DIR}")
