# The Python wheel's layout (python/pyproject.toml): the library and the tool
# inside the package, beside the torch package whose libtorch they link, so
# that they need no variable and no checkout once installed:
#
#   site-packages/timbre/libtimbre.so     run-time path $ORIGIN/../torch/lib
#   site-packages/timbre/bin/timbre       run-time path $ORIGIN/.. and $ORIGIN/../../torch/lib
#
# A wheel holds no symbolic links, so the library is one file under the name
# the package loads. libsndfile and libsoxr stay the system's (README).

# The torch package must be the one the wheel depends on (python/pyproject.toml),
# the pin of the default build.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/requirements-torch.txt TIMBRE_TORCH_PIN REGEX "^torch==")
string(REGEX REPLACE "^torch==" "" TIMBRE_TORCH_PIN "${TIMBRE_TORCH_PIN}")
execute_process(
  COMMAND "${TIMBRE_TORCH_PYTHON}" -c "import torch; print(torch.__version__.split('+')[0])"
  OUTPUT_VARIABLE TIMBRE_WHEEL_TORCH_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT TIMBRE_WHEEL_TORCH_VERSION STREQUAL TIMBRE_TORCH_PIN)
  message(FATAL_ERROR "The wheel builds against torch ${TIMBRE_TORCH_PIN} (scripts/requirements-torch.txt), "
    "but ${TIMBRE_TORCH_PYTHON} has torch ${TIMBRE_WHEEL_TORCH_VERSION}")
endif()

set_property(TARGET timbre PROPERTY VERSION)
set_property(TARGET timbre PROPERTY SOVERSION)
set_target_properties(timbre PROPERTIES INSTALL_RPATH "\$ORIGIN/../torch/lib")
# The tool and the model-building tool it runs from its own folder.
set(TIMBRE_WHEEL_TOOLS timbre_cli timbre_model_tools_cli)
foreach(tool ${TIMBRE_WHEEL_TOOLS})
  set_target_properties(${tool} PROPERTIES INSTALL_RPATH "\$ORIGIN/..;\$ORIGIN/../../torch/lib")
endforeach()

install(TARGETS timbre LIBRARY DESTINATION timbre)
install(TARGETS ${TIMBRE_WHEEL_TOOLS} RUNTIME DESTINATION timbre/bin)
