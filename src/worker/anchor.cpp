// Keeps the library non-empty while its subsystem is being built.
namespace ferro { int worker_anchor = 0; }
