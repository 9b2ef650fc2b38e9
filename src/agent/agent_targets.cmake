# The agent's entry library and executable.
# The clean-up step alone, so its tests (also under TSan) need not build the whole agent.
hux_add_library(agent_cleanup SOURCES app/cleanup.cpp DEPS hux_polytick hux_signals hux_aggregator)

# The collector tasks' table, apart so its test need not build the whole agent.
hux_add_library(agent_tasks SOURCES app/tasks.cpp
  DEPS hux_agent_options hux_checkin hux_polytick hux_selfmetrics hux_stats hux_ps hux_sys
       hux_afd_events hux_runtime hux_telemetry)

hux_add_library(agent_app SOURCES app/agent.cpp
  DEPS hux_agent_tasks hux_agent_cleanup hux_agent_options hux_variables hux_signals hux_api hux_checkin hux_selfmetrics
       hux_aggregator hux_polytick hux_stats hux_ps hux_sys hux_afd_events hux_afd_tracker
       hux_robustly hux_common hux_sys_locking hux_agent_aws hux_cloud_aws hux_tags hux_net hux_config hux_log
       hux_runtime hux_agent_gcp hux_cloud_gcp)
# Off builds the agent without its profiler (no allocation or wait hooks): the baseline of
# the profiler's cost in bench/prof.
option(HUX_PROFILER "Build the agent with its runtime profiler (--profiling)" ON)
if(HUX_PROFILER)
  target_link_libraries(hux_agent_app PUBLIC hux_prof)
  target_compile_definitions(hux_agent_app PRIVATE HUX_PROFILER=1)
endif()

add_executable(hux-os-metrics main.cpp)
target_link_libraries(hux-os-metrics PRIVATE hux_agent_app)
set_target_properties(hux-os-metrics PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
