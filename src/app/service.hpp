#pragma once
#include <string>
#include <vector>

#include "app/flags.hpp"
#include "app/settings.hpp"

namespace camrelay {

// Runs the service from its command line; returns the process exit status
// only for a bad command line, otherwise the process ends from inside.
int RunService(int argc, char** argv);

// Defines the service's command-line flags over s.
void DefineServiceFlags(FlagSet& fs, ServiceSettings& s);

// Starts the RTSP, HTTP-FLV and RTMP servers on tasks of their own; a
// server that fails ends the process.
void StartMediaServers();

// Ends the process at once with status code: loop threads keep running
// until then, so no destructors are run.
[[noreturn]] void ExitProcess(int code);

}  // namespace camrelay
