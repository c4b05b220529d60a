/*
 * Serves lines and fixed-size blocks from one shared position in a string view, so a parser can
 * mix both kinds of read on the same input. The view does not own its bytes; their buffer must
 * outlive the reader.
 */
#pragma once
// A byte source in memory with RichConn's reading interface, for driving
// readers without a socket.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "util/runtime.hpp"

namespace camrelay::testing {

class MemReader {
public:
    explicit MemReader(std::string_view data) : data_(data) {}

    Task<std::string> ReadLine(size_t maxLen) {
        size_t nl = data_.find('\n', pos_);
        size_t end = nl == std::string_view::npos ? data_.size() : nl;
        // Checked before end of input: with maxLen 4, an unterminated "abcde" gives message_size,
        // while "abc" gives eof.
        if (end - pos_ > maxLen)
            throw boost::system::system_error(boost::asio::error::message_size, "line too long");
        if (nl == std::string_view::npos) {
            pos_ = data_.size();
            throw boost::system::system_error(boost::asio::error::eof);
        }
        std::string line(data_.substr(pos_, nl - pos_));
        pos_ = nl + 1;
        co_return line;
    }

    Task<> ReadFull(std::span<uint8_t> out) {
        // pos_ never exceeds the size, so the subtraction cannot wrap. A short read uses up the
        // rest and leaves out untouched.
        if (data_.size() - pos_ < out.size()) {
            pos_ = data_.size();
            throw boost::system::system_error(boost::asio::error::eof);
        }
        std::memcpy(out.data(), data_.data() + pos_, out.size());
        pos_ += out.size();
        co_return;
    }

    size_t Remaining() const { return data_.size() - pos_; }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

}  // namespace camrelay::testing
