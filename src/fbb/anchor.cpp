// Keeps the library non-empty while its subsystem is being built.
namespace ferro { int fbb_anchor = 0; }
