// An empty shared library built and linked like the real one: what the
// toolchain alone puts in the start-up sections.
