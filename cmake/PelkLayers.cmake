# The system's folders as layers.  Each folder is one OBJECT library whose include path
# is a generated directory holding a single link, <folder> -> the source folder, so a
# file sees "<folder>/..." only for its own folder and the layers it depends on.  The
# project root is on no include path: "platform/<lib>/src/..." does not resolve, and a
# platform library is reached only through its contract (platform/<lib>/include).
#
#   include <- common <- comm <- cpu, es, onesided <- api
#
# es_leaf: the embedding-service headers the communicator base holds members of.  They
# include nothing above common/ but each other; scripts/check-layering.sh keeps them so.

set(PELK_LAYER_VIEWS ${CMAKE_BINARY_DIR}/layers)
set(PELK_ES_LEAF_HEADERS alg_base.h es_utils.h lockless_ring_memory_allocate.h op_executor.h op_task.h
    spin_mutex.h)

add_library(pelk_layer_include INTERFACE)
target_include_directories(pelk_layer_include INTERFACE ${PROJECT_SOURCE_DIR}/include)
# Every system folder may use the platform contracts.
target_link_libraries(pelk_layer_include INTERFACE ${PELK_PLATFORM_LIBS} Threads::Threads)

add_library(pelk_layer_es_leaf INTERFACE)
file(MAKE_DIRECTORY ${PELK_LAYER_VIEWS}/es_leaf/es)
foreach(h ${PELK_ES_LEAF_HEADERS})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/es/${h} ${PELK_LAYER_VIEWS}/es_leaf/es/${h} SYMBOLIC)
endforeach()
target_include_directories(pelk_layer_es_leaf INTERFACE ${PELK_LAYER_VIEWS}/es_leaf)

add_library(pelk_layers_all INTERFACE)
target_link_libraries(pelk_layers_all INTERFACE pelk_layer_include)

# include/src: the methods of the records the system shares with the platform libraries.
# The system builds its own copy, hidden like the rest of its objects (PELK_API members
# stay exported); the platform's infra library links every object of pelk_records, used
# there or not, and exports them to the other stand-ins.
file(GLOB_RECURSE _record_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/src/*.cc)
add_library(pelk_records OBJECT ${_record_srcs})
target_include_directories(pelk_records PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(pelk_records PUBLIC pelk_log)
add_library(pelk_layer_records OBJECT ${_record_srcs})
target_link_libraries(pelk_layer_records PUBLIC pelk_layer_include)
set_target_properties(pelk_layer_records PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
set(PELK_LAYER_OBJECTS $<TARGET_OBJECTS:pelk_layer_records>)

# pelk_layer(<folder> DEPS <layers>...)
function(pelk_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  set(view ${PELK_LAYER_VIEWS}/${name})
  file(MAKE_DIRECTORY ${view})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${name} ${view}/${name} SYMBOLIC)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${name}/*.cc)
  add_library(pelk_layer_${name} OBJECT ${srcs})
  target_include_directories(pelk_layer_${name} PUBLIC ${view})
  set(deps)
  foreach(d ${L_DEPS})
    list(APPEND deps pelk_layer_${d})
  endforeach()
  target_link_libraries(pelk_layer_${name} PUBLIC ${deps})
  set_target_properties(pelk_layer_${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(pelk_layers_all INTERFACE ${view})
  set(PELK_LAYER_OBJECTS ${PELK_LAYER_OBJECTS} $<TARGET_OBJECTS:pelk_layer_${name}> PARENT_SCOPE)
endfunction()
