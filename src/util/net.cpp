#include "util/net.hpp"

#include <ctime>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

namespace camrelay {

namespace asio = boost::asio;

bool OpenAcceptor(asio::ip::tcp::acceptor& acc, const asio::ip::tcp::endpoint& ep, bool dualStack,
                  boost::system::error_code& ec) {
    ec = {};
    acc.open(ep.protocol(), ec);
    if (ec) return false;
    if (dualStack) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acc.close(ignored);
        return false;
    }
    return true;
}

std::string SystemErrorText(const boost::system::error_code& ec) {
    std::string m = ec.message();
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z')))
        m[0] = static_cast<char>(m[0] - 'A' + 'a');
    return m;
}

std::string HTTPDate() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

}  // namespace camrelay
