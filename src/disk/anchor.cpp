// Keeps the library non-empty while its subsystem is being built.
namespace ferro { int disk_anchor = 0; }
