/*
 * Passes the command line to RunService, whose result becomes the exit status.
 */
#include "service/service.hpp"

int main(int argc, char** argv) { return camrelay::RunService(argc, argv); }
