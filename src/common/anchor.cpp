// Keeps the library non-empty while its subsystem is being built.
namespace ferro { int common_anchor = 0; }
