// Keeps the library non-empty while its subsystem is being built.
namespace ferro { int linux_anchor = 0; }
