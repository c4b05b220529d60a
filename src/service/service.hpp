#pragma once
#include <string>
#include <vector>

#include "app/flags.hpp"
#include "app/settings.hpp"
#include "util/error.hpp"

namespace camrelay {

// Runs the service from its command line; returns the process exit status
// only for a bad command line, otherwise the process ends from inside.
int RunService(int argc, char** argv);

// Defines the service's command-line flags over s.
void DefineServiceFlags(FlagSet& fs, ServiceSettings& s);

// The UDP port range of the command line: both ends within the port space
// (max, exclusive, up to 65536) and max not below min - 7, which would make
// no range at all. A max from min - 7 up to min is accepted (an empty or
// one-pair range).
Error CheckUDPPortRange(int64_t min, int64_t max);

// Ends the process at once with status code: loop threads keep running
// until then, so no destructors are run.
[[noreturn]] void ExitProcess(int code);

}  // namespace camrelay
