#include "media/stream.hpp"

namespace camrelay {

size_t Packet::Size() const {
    size_t n = 0;
    for (const auto& s : Data) n += s.Data.size();
    return n;
}

std::vector<uint8_t> Packet::Bytes() const {
    std::vector<uint8_t> out;
    out.reserve(Size());
    for (const auto& s : Data) out.insert(out.end(), s.Data.begin(), s.Data.end());
    return out;
}

size_t Stream::Offer(std::span<PacketPtr> ps, bool handOver) {
    const size_t put = FrameChan.TryPutSome(ps);
    // A full or closed queue: the consumer must see what it holds.
    if (!handOver && put == ps.size()) return put;
    if (Drain)
        Drain();
    else
        FrameChan.WakeReceiverHere();
    return put;
}

// Behaves as the leftmost match of ".*/([^.]+)\.*[^.]*" (where "." of ".*"
// stops at a line feed): within the first line that has a "/" followed by a
// character other than ".", the last such "/" wins, and the capture runs to
// the next ".".
Result<std::string> StreamID(std::string_view s) {
    size_t lineStart = 0;
    while (lineStart <= s.size()) {
        size_t lineEnd = s.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = s.size();
        for (size_t p = lineEnd; p-- > lineStart;) {
            if (s[p] == '/' && p + 1 < s.size() && s[p + 1] != '.') {
                size_t end = s.find('.', p + 1);
                if (end == std::string_view::npos) end = s.size();
                return std::string(s.substr(p + 1, end - p - 1));
            }
        }
        if (lineEnd == s.size()) break;
        lineStart = lineEnd + 1;
    }
    return Error("url format err");
}

}  // namespace camrelay
