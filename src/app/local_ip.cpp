/*
 * Walks the host's interface addresses and returns the first that has an IPv4 form outside the
 * loopback block, or an empty string when none is found or the list cannot be read.
 */
#include "app/local_ip.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace camrelay {

std::string getLocalIP() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_netmask) continue;
        in_addr v4{};
        if (a->ifa_addr->sa_family == AF_INET) {
            v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            // An IPv4-mapped IPv6 address has an IPv4 form too.
            const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
            std::memcpy(&v4, v6.s6_addr + 12, 4);
        } else {
            continue;
        }
        // s_addr is in network order; after ntohl the top byte is the first octet on every host.
        if ((ntohl(v4.s_addr) >> 24) == 127) continue;
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &v4, buf, sizeof buf)) {
            found = buf;
            break;
        }
    }
    // The loop leaves by break, not return, so that the list is freed on success too.
    freeifaddrs(list);
    return found;
}

}  // namespace camrelay
