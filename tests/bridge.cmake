# Tests of `tolvane bridge` (tools/bridge): the message format as a unit
# test, and the relay with real nats-server processes. Not built under
# ThreadSanitizer (nothing of theirs is labelled concurrency).
if(TOLVANE_SANITIZE MATCHES "thread")
  return()
endif()

if(NOT TARGET tolvane_bridge_wire)
  return()
endif()
set(bridge_src ${PROJECT_SOURCE_DIR}/tools/bridge)
add_executable(test_bridge_wire bridge/test_bridge_wire.cpp)
target_link_libraries(test_bridge_wire PRIVATE tolvane_bridge_wire GTest::gtest_main)
add_test(NAME bridge_wire COMMAND test_bridge_wire)
set_tests_properties(bridge_wire PROPERTIES LABELS "unit;bridge")

if(NOT TARGET tolvane_tool OR NOT TARGET PkgConfig::NATS)
  message(STATUS "tolvane bridge: tool or NATS client missing, relay tests left out")
  return()
endif()

add_executable(bridge_gen bridge/bridge_gen.cpp)
target_link_libraries(bridge_gen PRIVATE tolvane)
set_target_properties(bridge_gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bridge)

# Makes the spool's syncs fail in a real relay process; never sanitized
# itself, as it is loaded ahead of the sanitizer's runtime.
add_library(bridge_failsync MODULE bridge/failsync.cpp)
target_compile_options(bridge_failsync PRIVATE -fno-sanitize=all)
target_link_options(bridge_failsync PRIVATE -fno-sanitize=all)
target_link_libraries(bridge_failsync PRIVATE ${CMAKE_DL_LIBS})

add_executable(test_bridge_relay bridge/test_bridge_relay.cpp)
target_include_directories(test_bridge_relay PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bridge)
target_link_libraries(test_bridge_relay PRIVATE tolvane tolvane_toolkit tolvane_bridge_wire tolvane_bridge_nkey GTest::gtest_main PkgConfig::NATS)
target_compile_definitions(test_bridge_relay PRIVATE
  TOLVANE_TOOL="$<TARGET_FILE:tolvane_tool>" BRIDGE_GEN="$<TARGET_FILE:bridge_gen>"
  BRIDGE_FAILSYNC="$<TARGET_FILE:bridge_failsync>")
add_dependencies(test_bridge_relay tolvane_tool bridge_gen bridge_failsync)
# One ctest entry per scenario, so each can carry its own labels.
foreach(case RelaysRecordsAndParameterBlockExactly SurvivesKilledBridgesAndServerRestart
        ResumesInsideAMessageInterruptedByACrash CountsARelayMessageGoneFromJetStreamOnce
        ReportsRecordsLostAtTheSourceExactly ResumesFromTheOldestIntactRecordAfterAFullSpool
        RestartedWhileTheServerIsDownHoldsTheRing SpoolFilesKeepWhatAKilledRelayRead
        LivesThroughTwentyServerKills OneSourcePerSubject TakeoverCountsTheGapOrSaysTheSourceChanged
        FailsFastOnPermanentErrors AFailedSpoolSyncStopsTheRelayAndLosesNothing
        AFullSpoolDiskStopsTheRelayAndLosesNothing DrainsABacklogByDirectGetsExactly
        ARestartReadsTheRingWhileItTakesUpTheSpoolFiles ARestartOnTheSameFullSpoolDiskLosesNothing
        AStopWithABacklogLeavesItToTheSpoolFiles RaisesTheRingReadersPriorityOrSaysWhatWasRefused
        KeepsTheConsumerThatStandsWhereBDoes RelaysADeepRingAndCountsItsLapExactly
        ARestartFreesTheKilledRunsSlotOnlyWhileItIsStillItsOwn TakesWhatTheConsumerDeliveredElsewhereBySequence)
  add_test(NAME bridge_${case} COMMAND test_bridge_relay --gtest_filter=SingleServer.${case})
  set_tests_properties(bridge_${case} PROPERTIES LABELS "bridge" TIMEOUT 300)
endforeach()
foreach(case PasswordFromAFileOrTheEnvironmentNeverArgv NkeySeedFile CredsFileInOperatorMode
        TlsWithClientCertificate DirectGetsDeniedFallBackToTheConsumer)
  add_test(NAME bridge_${case} COMMAND test_bridge_relay --gtest_filter=Access.${case})
  set_tests_properties(bridge_${case} PROPERTIES LABELS "bridge" TIMEOUT 120)
endforeach()
# Leader election and failover take seconds; slower still under sanitizers.
add_test(NAME bridge_ClusterLosesNothingWhenOneOfThreeNodesStops
  COMMAND test_bridge_relay --gtest_filter=Cluster.LosesNothingWhenOneOfThreeNodesStops)
set_tests_properties(bridge_ClusterLosesNothingWhenOneOfThreeNodesStops PROPERTIES LABELS "bridge;nosan" TIMEOUT 120)
add_test(NAME bridge_ClusterEveryRecordOnceThroughThreeLeaderKills
  COMMAND test_bridge_relay --gtest_filter=Cluster.EveryRecordOnceThroughThreeLeaderKills)
set_tests_properties(bridge_ClusterEveryRecordOnceThroughThreeLeaderKills PROPERTIES LABELS "bridge;nosan" TIMEOUT 600)
add_test(NAME bridge_ClusterAStopWhenOnlyTheStopMarkerCannotBeStoredEndsWell
  COMMAND test_bridge_relay --gtest_filter=Cluster.AStopWhenOnlyTheStopMarkerCannotBeStoredEndsWell)
set_tests_properties(bridge_ClusterAStopWhenOnlyTheStopMarkerCannotBeStoredEndsWell PROPERTIES LABELS "bridge;nosan" TIMEOUT 120)

# Figures for docs/bridge.md: build/tests/bridge/bridge_bench [SECONDS]. Not a
# test: built with the benchmarks only.
if(TOLVANE_BUILD_BENCH)
  find_package(fmt REQUIRED)
  add_executable(bridge_bench bridge/bridge_bench.cpp)
  target_include_directories(bridge_bench PRIVATE ${bridge_src} ${CMAKE_CURRENT_SOURCE_DIR}/bridge)
  target_link_libraries(bridge_bench PRIVATE tolvane tolvane_bridge_wire GTest::gtest PkgConfig::NATS fmt::fmt)
  target_compile_definitions(bridge_bench PRIVATE
    TOLVANE_TOOL="$<TARGET_FILE:tolvane_tool>" BRIDGE_GEN="$<TARGET_FILE:bridge_gen>")
  set_target_properties(bridge_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bridge)
  add_dependencies(bridge_bench tolvane_tool bridge_gen)
endif()
