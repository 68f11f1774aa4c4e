// The service engine: listener, authorisation and dispatch.
namespace ferro {}
