# Python 2.7 for the module pytorv, and Boost.Python compiled against it (boost_python27).
#
# The interpreter is pyenv's 2.7.18 built with --enable-shared (libpython2.7.so). Boost.Python's
# sources come from Debian's boost1.74 source package, fetched into a cache outside the tree by
# scripts/boost-python-source.sh; the headers are those of libboost1.74-dev.

set(_torv_pyenv_root "$ENV{PYENV_ROOT}")
if(NOT _torv_pyenv_root)
  set(_torv_pyenv_root "$ENV{HOME}/.pyenv")
endif()
set(TORV_PYTHON27_ROOT "${_torv_pyenv_root}/versions/2.7.18" CACHE PATH "Python 2.7.18 built with --enable-shared")
if(NOT EXISTS "${TORV_PYTHON27_ROOT}/lib/libpython2.7.so" OR
   NOT EXISTS "${TORV_PYTHON27_ROOT}/include/python2.7/Python.h")
  message(FATAL_ERROR "Python 2.7.18 with its shared library is missing at ${TORV_PYTHON27_ROOT}: "
                      "install it with PYTHON_CONFIGURE_OPTS=--enable-shared pyenv install 2.7.18")
endif()
set(TORV_PYTHON27 "${TORV_PYTHON27_ROOT}/bin/python2.7")

add_library(python27 SHARED IMPORTED)
set_target_properties(python27 PROPERTIES
  IMPORTED_LOCATION "${TORV_PYTHON27_ROOT}/lib/libpython2.7.so"
  INTERFACE_INCLUDE_DIRECTORIES "${TORV_PYTHON27_ROOT}/include/python2.7")

if(NOT EXISTS /usr/include/boost/python.hpp)
  message(FATAL_ERROR "The Boost headers are missing: scripts/setup.sh installs libboost1.74-dev")
endif()

set(_torv_cache "$ENV{XDG_CACHE_HOME}")
if(NOT _torv_cache)
  set(_torv_cache "$ENV{HOME}/.cache")
endif()
set(TORV_BOOST_PYTHON_CACHE "${_torv_cache}/torv/boost1.74-python" CACHE PATH "Where Boost.Python's sources are kept")
set(_torv_boost_python_src "${TORV_BOOST_PYTHON_CACHE}/libs/python/src")
if(NOT EXISTS "${_torv_boost_python_src}/module.cpp")
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/boost-python-source.sh" "${TORV_BOOST_PYTHON_CACHE}"
                  RESULT_VARIABLE _torv_fetched)
  if(NOT _torv_fetched EQUAL 0)
    message(FATAL_ERROR "Boost.Python's sources could not be fetched into ${TORV_BOOST_PYTHON_CACHE}")
  endif()
endif()

# Every source but the numpy extension, with the build's own flags (the sanitizers too), as
# Boost's own build compiles the library; its warnings are not ours to fix.
file(GLOB_RECURSE _torv_boost_python_sources CONFIGURE_DEPENDS "${_torv_boost_python_src}/*.cpp")
list(FILTER _torv_boost_python_sources EXCLUDE REGEX "/numpy/")
add_library(boost_python27 STATIC ${_torv_boost_python_sources})
target_compile_definitions(boost_python27
  PUBLIC BOOST_PYTHON_STATIC_LIB BOOST_BIND_GLOBAL_PLACEHOLDERS
  PRIVATE BOOST_PYTHON_SOURCE BOOST_ALLOW_DEPRECATED_HEADERS)
target_compile_options(boost_python27 PRIVATE -w -Wno-error)
if(TORV_SANITIZE)
  # An instance's deallocation asks a holder's dynamic type after destroying it (class.cpp),
  # and the vptr check's destructors clear the vtable pointer: for the library and every
  # image that makes holders, the check is off; the others stay.
  target_compile_options(boost_python27 PUBLIC -fno-sanitize=vptr)
endif()
target_link_libraries(boost_python27 PUBLIC python27)
