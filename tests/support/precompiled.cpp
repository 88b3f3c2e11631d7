// The precompiled header of the test programs is compiled with this target's flags (cmake/precompiled.cmake).
