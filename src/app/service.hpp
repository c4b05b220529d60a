#pragma once

namespace camrelay {

// Runs the service from its command line; returns the process exit status.
int RunService(int argc, char** argv);

}  // namespace camrelay
