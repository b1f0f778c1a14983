// Builds the precompiled header that every test executable reuses
// (cmake/test_pch.cmake); the library itself is empty.
