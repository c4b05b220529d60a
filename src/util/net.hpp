#pragma once
// Small helpers shared by the listeners.
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace camrelay {

// Opens, binds and listens on ep (both address families when dualStack);
// on failure the acceptor is closed again and ec says why.
bool OpenAcceptor(boost::asio::ip::tcp::acceptor& acc, const boost::asio::ip::tcp::endpoint& ep, bool dualStack,
                  boost::system::error_code& ec);

// A failed call's message, lower-cased at its start like the other texts.
std::string SystemErrorText(const boost::system::error_code& ec);

// The current time as an HTTP Date value.
std::string HTTPDate();

}  // namespace camrelay
