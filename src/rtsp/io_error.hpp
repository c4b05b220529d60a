#pragma once
// Error values for failed reads and writes on RTSP connections, with the
// short texts operators know from the logs.
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include "util/error.hpp"

namespace camrelay {

inline Error IOError(const boost::system::error_code& ec) {
    namespace aerr = boost::asio::error;
    if (ec == aerr::eof) return Error("EOF");
    if (ec == boost::beast::error::timeout || ec == aerr::timed_out) return Error("i/o timeout");
    if (ec == aerr::message_size) return Error("RTSP head too long");
    if (ec == aerr::operation_aborted || ec == aerr::bad_descriptor)
        return Error("use of closed network connection");
    return Error(ec.message());
}

inline Error IOError(const boost::system::system_error& e) { return IOError(e.code()); }

}  // namespace camrelay
