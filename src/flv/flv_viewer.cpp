/*
 * Gathers FLV tags into a batch and sends it as one framed vectored write: WriteNow tries at once,
 * and FinishWrite waits for the socket to take the rest.
 */
#include "flv/flv_viewer.hpp"

#include "util/net.hpp"

namespace camrelay::flv {

// The muxer copies the FLV header into batch_ while being built, so batch_ must be declared before
// muxer_.
FlvViewer::FlvViewer(asio::ip::tcp::socket& sock, Stream& stream)
    : ViewerWriter(stream), sock_(sock), muxer_(NewFLVMuxer(batch_, stream.HasVideo, stream.HasAudio)) {}

Error FlvViewer::MuxPicture(std::span<const PacketPtr> units) { return muxer_->MuxerPicture(units); }

Error FlvViewer::WriteNow(bool& whole) {
    iov_.clear();
    FrameBegin(batch_.Size(), iov_);
    batch_.ForEachBuffer([&](std::span<const uint8_t> b) { iov_.emplace_back(b.data(), b.size()); });
    FrameEnd(iov_);
    boost::system::error_code ec;
    const size_t sent = SendNow(sock_.native_handle(), iov_, ec);
    // A short write keeps batch_ and iov_ untouched, because iov_ points into the batch: with 400
    // of 1000 bytes gone, FinishWrite resumes at 400.
    if (!ec && sent < asio::buffer_size(iov_)) {
        sent_ = sent;
        whole = false;
        return Error();
    }
    done();
    return ec ? Error(ec.message()) : Error();
}

Task<Error> FlvViewer::FinishWrite() {
    auto ec = co_await WriteRestNow(sock_.native_handle(), iov_, sent_, [this](auto) -> Task<RoomResult> {
        RoomResult r;
        co_await sock_.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, r.ec));
        co_return r;
    });
    done();
    co_return ec ? Error(ec.message()) : Error();
}

void FlvViewer::done() {
    sent_ = 0;
    batch_.Clear();
    ClearKeeping(iov_);
}

}  // namespace camrelay::flv
