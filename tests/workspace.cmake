# The workspace: our mkdtemp, the choice of the temporary root, the starting
# directory, and the removal at exit. The hooks file gives the tests their own
# mkdir, openat and getentropy in the test binary.
target_sources(kavro_tests PRIVATE workspace_test.cpp shims/shim_workspace_hooks.c)
target_link_libraries(kavro_tests PRIVATE ${CMAKE_DL_LIBS})
# INSTALL records how it was started (its path holds the workspace's).
add_recorder_installer(ws_recorder)
# INSTALL leaves a tree in the workspace, or swaps the workspace for another.
add_test_installer(ws_tree "${CMAKE_CURRENT_SOURCE_DIR}/fixtures/workspace-tree")
kavro_test_label(workspace "Mkdtemp.*:TempRoot.*:StartDir.*:Workspace.*:Removal.*:RemoveTree.*")
