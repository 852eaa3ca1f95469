// The shared library is the archive of the library code, linked whole.
