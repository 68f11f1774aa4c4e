// The direct engine: runs the block chains of one job.
namespace ferro {}
