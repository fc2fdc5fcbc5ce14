# The include layering of src/, checked at build time:
#
#   cmake -DSOURCE_DIR=<repo> [-DSTAMP=<file>] -P cmake/check_layers.cmake
#
# Every `#include "LAYER/..."` or `#include <LAYER/...>` in src/ must name a
# layer its own layer may include (the table below, lowest layer first).
# Inside the engine the same holds for its sub-layers: vocabulary ->
# page_store -> tree_store -> database, and engine/engine.hpp, the public
# face, on top. Above the engine only the state layer may include it, and only
# its face. Any other include fails the check with the file, the line and the
# rule it breaks. Includes that name no layer (the standard library, other
# libraries such as <asio/...>, generated protobuf headers) are not checked.
#
# On success the script touches STAMP, so the build reruns it only when a
# source changed.

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: SOURCE_DIR is not set")
endif()

# Top-level layers and what each may include (itself included).
set(ALLOWED_base      base)
set(ALLOWED_platform  base platform)
set(ALLOWED_engine    base platform engine)
set(ALLOWED_wire      base wire)
set(ALLOWED_cache_lib base platform cache_lib)
set(ALLOWED_state     base platform engine wire cache_lib state)
set(ALLOWED_broker    base platform wire cache_lib broker)
set(ALLOWED_daemon    base platform wire cache_lib state broker daemon)
set(LAYERS base platform engine wire cache_lib state broker daemon)

# The engine's sub-layers, lowest first; each may include those before it.
set(ENGINE_LAYERS vocabulary page_store tree_store database)
# Layers above the engine that may include it reach only this header.
set(ENGINE_FACE "engine/engine.hpp")

# The rank of an engine file or include path ("engine/<sub>/..." or the face).
# Sets ${out} to the index in ENGINE_LAYERS, 4 for the face, -1 when the path
# is in no sub-layer.
function(engine_rank path out)
  if(path STREQUAL ENGINE_FACE)
    set(${out} 4 PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCH "^engine/([a-z_]+)/" matched "${path}")
  set(rank -1)
  if(matched)
    list(FIND ENGINE_LAYERS "${CMAKE_MATCH_1}" rank)
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src
  ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h)

set(violations "")
foreach(file IN LISTS sources)
  string(REGEX MATCH "^([a-z_]+)/" matched "${file}")
  set(layer "${CMAKE_MATCH_1}")
  list(FIND LAYERS "${layer}" known)
  if(known EQUAL -1)
    string(APPEND violations "\n  src/${file}: in no layer (add its folder to cmake/check_layers.cmake)")
    continue()
  endif()
  if(layer STREQUAL "engine")
    engine_rank("${file}" file_rank)
    if(file_rank EQUAL -1)
      string(APPEND violations "\n  src/${file}: in no engine sub-layer (${ENGINE_LAYERS}, or ${ENGINE_FACE})")
      continue()
    endif()
  endif()

  file(STRINGS ${SOURCE_DIR}/src/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    # The include as written ("a/b.hpp" or <a/b.hpp>), and the path inside it.
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*(\"[^\"]+\"|<[^>]+>).*$" "\\1" written "${line}")
    string(REGEX REPLACE "^.(.*).$" "\\1" target "${written}")
    string(REGEX MATCH "^([a-z_]+)/" target_matched "${target}")
    if(NOT target_matched)
      continue()
    endif()
    set(target_layer "${CMAKE_MATCH_1}")
    list(FIND LAYERS "${target_layer}" target_known)
    if(target_known EQUAL -1)
      continue()
    endif()

    list(FIND ALLOWED_${layer} "${target_layer}" allowed)
    if(allowed EQUAL -1)
      string(REPLACE ";" ", " allowed_text "${ALLOWED_${layer}}")
      string(APPEND violations "\n  src/${file}: includes ${written}: ${layer} may include only ${allowed_text}")
      continue()
    endif()
    if(NOT target_layer STREQUAL "engine")
      continue()
    endif()

    if(layer STREQUAL "engine")
      engine_rank("${target}" target_rank)
      if(target_rank EQUAL -1)
        string(APPEND violations "\n  src/${file}: includes ${written}, in no engine sub-layer")
      elseif(target_rank GREATER file_rank)
        string(APPEND violations "\n  src/${file}: includes ${written}: the engine's layers run vocabulary, page_store, tree_store, database -> ${ENGINE_FACE}, strictly downward")
      endif()
    elseif(NOT target STREQUAL ENGINE_FACE)
      string(APPEND violations "\n  src/${file}: includes ${written}: outside the engine, include only ${ENGINE_FACE}")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Include layering broken:${violations}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
