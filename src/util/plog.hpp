#pragma once
// The process log lives with the RTSP side's logger; this name is still
// included by the HTTP-FLV, RTMP and service code.
#include "util/logger.hpp"
