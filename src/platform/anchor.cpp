// Keeps the library non-empty while its subsystem is being built.
namespace ferro { int platform_anchor = 0; }
