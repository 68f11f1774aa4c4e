/*
 * Defines the streamer base's constructor and destructor, handing the logger to BackgroundHelper.
 */
#include "common/data_streamer.h"

DataStreamer::DataStreamer(Logger* logger) : BackgroundHelper(logger) {}

DataStreamer::~DataStreamer() = default;
