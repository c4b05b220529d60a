#pragma once
// A stream written to one socket as an endless FLV byte stream. An output
// that carries FLV (HTTP-FLV, WebSocket-FLV) adds only its framing of each
// write.
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "flv/muxer.hpp"
#include "flv/write_batch.hpp"
#include "media/viewer_writer.hpp"

namespace camrelay::flv {

class FlvViewer : public ViewerWriter {
public:
    // The FLV header goes with the first write; nothing is written when
    // the stream announces neither video nor audio (Run then ends at once).
    FlvViewer(asio::ip::tcp::socket& sock, Stream& stream);

protected:
    // The framing hook: what goes before and after `len` bytes of FLV in
    // one write. The buffers must stay valid until the write has left.
    virtual void FrameBegin(size_t len, std::vector<asio::const_buffer>& iov) = 0;
    virtual void FrameEnd(std::vector<asio::const_buffer>& iov) { (void)iov; }

    Error MuxPicture(std::span<const PacketPtr> units) override;
    size_t Gathered() const override { return batch_.Size(); }
    Error WriteNow(bool& whole) override;
    Task<Error> FinishWrite() override;
    bool Stopped() const override { return muxer_ == nullptr; }

    asio::ip::tcp::socket& sock_;

private:
    void done();

    WriteBatch batch_;
    std::unique_ptr<FLVMuxer> muxer_;
    std::vector<asio::const_buffer> iov_;
    size_t sent_ = 0;  // of iov_, by the write that did not leave whole
};

}  // namespace camrelay::flv
