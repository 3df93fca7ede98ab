// The program that makes the precompiled header the test programs share (cmake/EkvarTargets.cmake,
// ekvar_test): it has no tests of its own and is never run.
