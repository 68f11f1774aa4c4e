// Keeps the library non-empty while its subsystem is being built.
namespace ferro { int service_anchor = 0; }
