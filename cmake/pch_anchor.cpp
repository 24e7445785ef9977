// The one source of the precompiled-header hosts (cmake/pch.cmake): the
// headers are compiled for it and reused by every other target.
