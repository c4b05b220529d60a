#include "hub/rtsp_stream.hpp"

#include "hub/audio_feed.hpp"
#include "hub/pusher.hpp"
#include "hub/sink.hpp"
#include "hub/registry.hpp"
#include "metrics/stream_stats.hpp"

namespace camrelay {

std::shared_ptr<Stream> RTSPStream::GetStream(const MediaInfo& needMediaInfo) {
    return make(registry_->GetPusher("/" + needMediaInfo.StreamID), needMediaInfo, Runtime::Get().Next(), false);
}

std::shared_ptr<Stream> RTSPStream::GetStreamOn(const MediaInfo& needMediaInfo, const Executor& ex) {
    if (!ex) return GetStream(needMediaInfo);
    return make(registry_->GetPusher("/" + needMediaInfo.StreamID), needMediaInfo, ex, true);
}

Task<std::shared_ptr<Stream>> RTSPStream::FindStreamOn(MediaInfo needMediaInfo, Executor ex) {
    auto pusher = co_await registry_->FindPusher("/" + needMediaInfo.StreamID);
    if (!ex) co_return make(pusher, needMediaInfo, Runtime::Get().Next(), false);
    co_return make(pusher, needMediaInfo, ex, true);
}

std::shared_ptr<Stream> RTSPStream::make(const std::shared_ptr<Pusher>& pusher, const MediaInfo& needMediaInfo,
                                         const Executor& ex, bool consumerOnEx) {
    // A stopped source's path is on its way out of the registry.
    if (!pusher || pusher->Stoped()) return nullptr;
    if (!pusher->IsH264()) return nullptr;

    // The audio, when it can be carried and comes: a stream without keeps
    // the header of a video-only one, for a player told of audio waits for
    // it (mpegts.js shows no picture until its first audio frame).
    auto audio = pusher->AudioComes() ? AudioFeed::Acquire(*pusher) : nullptr;
    auto stream = std::make_shared<Stream>(StreamQueueCapacity);
    stream->HasVideo = true;
    stream->HasAudio = audio != nullptr;
    if (audio) {
        stream->AudioSampleRate = audio->SampleRate();
        stream->AudioChannels = audio->Channels();
    }
    stream->MediaInfo = LiveH264(needMediaInfo.StreamID, 4);
    stream->MarksPictureEnds = true;
    if (auto st = pusher->Stats()) stream->Viewer = st->AddViewer();

    // The sink lives on the consumer's loop, so the consumer may take from
    // its queue there.
    if (consumerOnEx) stream->FeedLoop = LoopKey(ex);
    auto sink = newSink(stream, pusher, ex);
    if (!sink) return nullptr;
    sink->SetAudioFeed(std::move(audio));
    pusher->AddPlayer(sink);
    {
        std::lock_guard lk(mu_);
        // Pruned when it has doubled: a viewer's start stays O(1) on average.
        if (handedOut_.size() >= pruneAt_) {
            std::erase_if(handedOut_, [](const std::weak_ptr<Stream>& w) { return w.expired(); });
            pruneAt_ = std::max<size_t>(64, 2 * handedOut_.size());
        }
        handedOut_.push_back(stream);
    }
    return stream;
}

size_t RTSPStream::Held() {
    std::lock_guard lk(mu_);
    std::erase_if(handedOut_, [](const std::weak_ptr<Stream>& w) { return w.expired(); });
    return handedOut_.size();
}

}  // namespace camrelay
