#pragma once
#include <string>

namespace camrelay {

// Dotted IPv4 address of the first non-loopback interface address that has
// a netmask, in the order the host lists them; "" when there is none.
std::string getLocalIP();

}  // namespace camrelay
