# Finds libtorch and sets up what the project needs around it: either Debian's
# libtorch-dev (1.13, linked to the system BLAS) or the libtorch inside a
# PyTorch 2 wheel (MKL, CUDA build), named by the Python interpreter whose
# torch package holds it (-DTIMBRE_TORCH_PYTHON=.venv/bin/python).
#
# Sets TIMBRE_TORCH_LIB_DIR, TIMBRE_RPATH (run-time search path of the
# library and the tool) and the interface target timbre_blas (OpenMP and the
# BLAS), which every subsystem links.

set(TIMBRE_TORCH_PYTHON "" CACHE FILEPATH "Python interpreter whose torch package provides libtorch")
if(TIMBRE_TORCH_PYTHON)
  execute_process(
    COMMAND "${TIMBRE_TORCH_PYTHON}" -c "import os, torch; print(os.path.dirname(torch.__file__))"
    OUTPUT_VARIABLE TIMBRE_TORCH_PACKAGE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TIMBRE_TORCH_PYTHON} cannot import torch")
  endif()
  # The package's own lib/ must win over a system libtorch.
  list(PREPEND CMAKE_PREFIX_PATH "${TIMBRE_TORCH_PACKAGE}" "${TIMBRE_TORCH_PACKAGE}/share/cmake")
  # No CUDA code is compiled here; naming the architectures keeps libtorch's
  # configuration from probing for a GPU, which fails on a machine without one.
  if(NOT DEFINED TORCH_CUDA_ARCH_LIST AND NOT DEFINED ENV{TORCH_CUDA_ARCH_LIST})
    set(TORCH_CUDA_ARCH_LIST "8.0")
  endif()
endif()
find_package(Torch REQUIRED)

# The PyTorch 2 headers need C++20; 1.13's are written for C++17.
if(Torch_VERSION VERSION_GREATER_EQUAL 2.0)
  set(CMAKE_CXX_STANDARD 20)
else()
  set(CMAKE_CXX_STANDARD 17)
endif()

# Directory of the libtorch shared libraries the build found.
set(TIMBRE_TORCH_CPU_LOCATION "")
foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO)
  if(NOT TIMBRE_TORCH_CPU_LOCATION)
    get_target_property(TIMBRE_TORCH_CPU_LOCATION torch_cpu ${property})
  endif()
endforeach()
get_filename_component(TIMBRE_TORCH_LIB_DIR "${TIMBRE_TORCH_CPU_LOCATION}" DIRECTORY)
set(TIMBRE_RPATH "\$ORIGIN/deps/libtorch/lib;${TIMBRE_TORCH_LIB_DIR}")

add_library(timbre_blas INTERFACE)

# libtorch's operators run on OpenMP, and at::parallel_for is a header
# template: our own parallel loops only run in parallel when compiled with
# OpenMP, and then on libtorch's pool (the loader finds its libgomp first).
find_package(OpenMP REQUIRED COMPONENTS CXX)
if(TIMBRE_TORCH_PYTHON AND EXISTS "${TIMBRE_TORCH_LIB_DIR}/libgomp.so.1")
  # A wheel brings its own libgomp: we link that one, which the run-time
  # path finds, rather than the compiler's copy of the same soname.
  separate_arguments(openmp_flags UNIX_COMMAND "${OpenMP_CXX_FLAGS}")
  target_compile_options(timbre_blas INTERFACE ${openmp_flags})
  target_link_libraries(timbre_blas INTERFACE "${TIMBRE_TORCH_LIB_DIR}/libgomp.so.1")
else()
  target_link_libraries(timbre_blas INTERFACE OpenMP::OpenMP_CXX)
endif()

# A wheel's libraries find the CUDA libraries of its nvidia-* packages by
# their own RPATH. We must not link the toolkit's copies ourselves (a second
# CUDA runtime of another version would be loaded first), and the linker
# needs to see the wheel's copies to check libtorch_cuda's symbols.
get_filename_component(TIMBRE_SITE_PACKAGES "${TIMBRE_TORCH_LIB_DIR}/../.." ABSOLUTE)
file(GLOB TIMBRE_WHEEL_CUDA_LIB_DIRS LIST_DIRECTORIES true "${TIMBRE_SITE_PACKAGES}/nvidia/*/lib")
if(TIMBRE_WHEEL_CUDA_LIB_DIRS)
  if(TARGET torch::cudart)
    set_property(TARGET torch::cudart PROPERTY INTERFACE_LINK_LIBRARIES "")
  endif()
  foreach(dir ${TIMBRE_WHEEL_CUDA_LIB_DIRS})
    target_link_options(timbre_blas INTERFACE "-Wl,-rpath-link,${dir}")
  endforeach()
endif()

# A libtorch linked to the system's libblas.so.3 gets whichever BLAS the host's
# alternatives select. The pthreads OpenBLAS runs a thread pool of its own
# beside libtorch's OpenMP one, and the two spin against each other, so we
# load the OpenMP variant by its folder: the loader then finds libtorch's
# lookups of the same sonames already satisfied.
execute_process(COMMAND readelf -d "${TIMBRE_TORCH_CPU_LOCATION}"
  OUTPUT_VARIABLE TIMBRE_TORCH_DYNAMIC ERROR_QUIET)
if(TIMBRE_TORCH_DYNAMIC MATCHES "libblas\\.so\\.3")
  find_path(TIMBRE_OPENMP_BLAS_DIR libopenblas.so.0
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-openmp NO_DEFAULT_PATH)
  if(NOT TIMBRE_OPENMP_BLAS_DIR)
    message(FATAL_ERROR "libtorch at ${TIMBRE_TORCH_LIB_DIR} uses the system BLAS, and the OpenMP "
      "variant of OpenBLAS is missing: install libopenblas0-openmp")
  endif()
  set(blas_libraries "")
  foreach(soname libopenblas.so.0 libblas.so.3 liblapack.so.3)
    if(EXISTS "${TIMBRE_OPENMP_BLAS_DIR}/${soname}")
      list(APPEND blas_libraries "${TIMBRE_OPENMP_BLAS_DIR}/${soname}")
    endif()
  endforeach()
  target_link_libraries(timbre_blas INTERFACE "-Wl,--push-state,--no-as-needed" ${blas_libraries} "-Wl,--pop-state")
  target_compile_definitions(timbre_blas INTERFACE TIMBRE_OPENMP_OPENBLAS=1)
  set(TIMBRE_RPATH "\$ORIGIN/deps/libtorch/lib;${TIMBRE_OPENMP_BLAS_DIR};${TIMBRE_TORCH_LIB_DIR}")
  message(STATUS "BLAS: OpenMP OpenBLAS from ${TIMBRE_OPENMP_BLAS_DIR}")
endif()

# Debian's libtorch links the system's oneDNN, and its operators offer no
# product of a weight packed once: the bfloat16 linear layers then call that
# same library themselves (src/kernels/onednn_matmul.h).
if(TIMBRE_TORCH_DYNAMIC MATCHES "libdnnl\\.so\\.2")
  find_path(TIMBRE_ONEDNN_INCLUDE_DIR oneapi/dnnl/dnnl.hpp)
  find_library(TIMBRE_ONEDNN_LIBRARY NAMES dnnl)
  if(NOT TIMBRE_ONEDNN_INCLUDE_DIR OR NOT TIMBRE_ONEDNN_LIBRARY)
    message(FATAL_ERROR "libtorch at ${TIMBRE_TORCH_LIB_DIR} links the system's oneDNN, whose headers are "
      "missing: install libdnnl-dev")
  endif()
  target_include_directories(timbre_blas INTERFACE "${TIMBRE_ONEDNN_INCLUDE_DIR}")
  target_link_libraries(timbre_blas INTERFACE "${TIMBRE_ONEDNN_LIBRARY}")
  target_compile_definitions(timbre_blas INTERFACE TIMBRE_SYSTEM_ONEDNN=1)
  message(STATUS "oneDNN: the system's, from ${TIMBRE_ONEDNN_LIBRARY}")
endif()
