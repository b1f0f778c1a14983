// Builds the precompiled header that every library, program and benchmark
// reuses (cmake/lib_pch.cmake); the library itself is empty.
