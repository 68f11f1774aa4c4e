// Keeps the journal library non-empty before its package lands.
namespace ferro { int journal_anchor = 0; }
