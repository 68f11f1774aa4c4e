// Keeps the library non-empty while its subsystem is being built.
namespace ferro { int pipeline_anchor = 0; }
