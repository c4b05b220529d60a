#include "app/ipc_manage.hpp"

#include "app/json_text.hpp"
#include "util/plog.hpp"

namespace camrelay {

namespace {

// Posts a pull's Stop onto a loop so that the caller never waits for it.
void stopPullLater(std::shared_ptr<Pull> p) {
    asio::post(Runtime::Get().Next(), [p = std::move(p)] { p->Stop(); });
}

}  // namespace

IpcInfo::IpcInfo(std::string id, std::string addr, std::chrono::steady_clock::duration retry)
    : ID(std::move(id)), pullAddr(std::move(addr)), retryInterval(retry) {}

std::string IpcInfo::GetPullAddr() const {
    std::lock_guard lk(lock);
    return pullAddr;
}

void IpcInfo::SetPullAddr(std::string url) {
    std::lock_guard lk(lock);
    pullAddr = std::move(url);
}

bool IpcInfo::Stoped() const {
    std::lock_guard lk(lock);
    return stoped;
}

std::shared_ptr<Pull> IpcInfo::GetPull() const {
    std::lock_guard lk(lock);
    return pull;
}

bool IpcInfo::Supervising() const {
    std::lock_guard lk(lock);
    return supervising;
}

void IpcInfo::SetOnline(std::string rtsp, std::string flv, std::string rtmp) {
    std::lock_guard lk(lock);
    Online = true;
    PublishRtsp = std::move(rtsp);
    PublishFlv = std::move(flv);
    PublishRtmp = std::move(rtmp);
}

void IpcInfo::AppendJSON(std::string& out) const {
    std::lock_guard lk(lock);
    out += "{\"id\":";
    AppendJSONString(out, ID);
    out += Online ? ",\"online\":true" : ",\"online\":false";
    out += ",\"publish_rtsp\":";
    AppendJSONString(out, PublishRtsp);
    out += ",\"publish_flv\":";
    AppendJSONString(out, PublishFlv);
    out += ",\"publish_rtmp\":";
    AppendJSONString(out, PublishRtmp);
    out += ",\"publish_hls\":";
    AppendJSONString(out, PublishHLS);
    out += ",\"publish_ws\":";
    AppendJSONString(out, PublishWS);
    out += '}';
}

std::string IpcInfo::ToJSON() const {
    std::string s;
    AppendJSON(s);
    return s;
}

void IpcInfo::Start() {
    {
        std::lock_guard lk(lock);
        // A second supervisor would only fight the first for the path.
        if (supervising) return;
        // The stream that ended was not this record's: its pull still runs.
        if (pull && !pull->Stoped()) return;
        supervising = true;
    }
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<IpcInfo> self) -> Task<> {
        co_await self->supervise();
    }(shared_from_this()));
}

std::shared_ptr<Pull> IpcInfo::attempt() {
    try {
        auto r = NewPull(pullAddr, "/rtsp_" + ID, "Lunvex", 0, 30);
        if (r) return *r;
    } catch (const std::exception&) {
    }
    return nullptr;
}

Task<bool> IpcInfo::attemptStart(std::shared_ptr<Pull> p) {
    try {
        Error err = co_await p->Start(5);
        co_return !err;
    } catch (const std::exception&) {
        co_return false;
    }
}

Task<> IpcInfo::supervise() {
    for (;;) {
        if (auto p = attempt()) {
            if (co_await attemptStart(p)) {
                adopt(std::move(p));
                co_return;
            }
        }
        co_await SleepFor(retryInterval);
        std::lock_guard lk(lock);
        if (stoped) {
            supervising = false;
            co_return;
        }
    }
}

void IpcInfo::adopt(std::shared_ptr<Pull> p) {
    bool stopNow = false;
    {
        std::lock_guard lk(lock);
        supervising = false;
        // A Stop that came while the attempt ran did not see this pull.
        if (stoped) {
            stopNow = true;
        } else {
            pull = p;
        }
    }
    if (stopNow) {
        p->Stop();
        return;
    }
    // A stream that ended while this supervisor was still running had its
    // restart suppressed above; take it up now.
    if (p->Stoped()) Start();
}

void IpcInfo::Stop() {
    std::shared_ptr<Pull> p;
    {
        std::lock_guard lk(lock);
        stoped = true;
        Online = false;
        PublishRtsp.clear();
        PublishFlv.clear();
        PublishRtmp.clear();
        PublishHLS.clear();
        PublishWS.clear();
        p = pull;
    }
    if (p) stopPullLater(std::move(p));
}

IpcManage::IpcManage(Options opt)
    : opt_(opt), addIpcCh(opt.queueSize), deleteIpcCh(opt.queueSize) {}

std::shared_ptr<IpcManage> IpcManage::New(Options opt) {
    return std::shared_ptr<IpcManage>(new IpcManage(opt));
}

const std::shared_ptr<IpcManage>& IpcManage::Default() {
    static const std::shared_ptr<IpcManage> reg = New();
    return reg;
}

IpcInfoPtr IpcManage::Lookup(const std::string& id) const {
    std::shared_lock lk(mapLock);
    auto it = ipcList.find(id);
    return it == ipcList.end() ? nullptr : it->second;
}

void IpcManage::addIPC(const std::string& id, const std::string& rtspAddr) {
    if (id.empty()) return;
    IpcInfoPtr old = Lookup(id);
    if (old) {
        if (old->GetPullAddr() == rtspAddr) return;
        old->Stop();
    }
    auto rec = std::make_shared<IpcInfo>(id, rtspAddr, opt_.retryInterval);
    {
        std::unique_lock lk(mapLock);
        ipcList[id] = rec;
    }
    // A full start queue drops the start; the camera stays registered.
    addIpcCh.TrySend(std::move(rec));
}

Task<> IpcManage::delIPC(const std::string& id) {
    if (id == "*") {
        std::vector<IpcInfoPtr> all;
        {
            std::unique_lock lk(mapLock);
            all.reserve(ipcList.size());
            for (auto& [k, v] : ipcList) all.push_back(v);
            ipcList = {};
        }
        for (auto& r : all) co_await deleteIpcCh.Send(std::move(r));
        co_return;
    }
    IpcInfoPtr rec = Lookup(id);
    if (!rec) co_return;
    {
        std::unique_lock lk(mapLock);
        auto it = ipcList.find(id);
        // Only the record looked up; a replacement registered meanwhile stays.
        if (it != ipcList.end() && it->second == rec) ipcList.erase(it);
    }
    co_await deleteIpcCh.Send(std::move(rec));
}

std::vector<IpcInfoPtr> IpcManage::queryIPC(const std::string& id) const {
    std::vector<IpcInfoPtr> out;
    std::shared_lock lk(mapLock);
    if (!id.empty()) {
        auto it = ipcList.find(id);
        if (it != ipcList.end()) out.push_back(it->second);
        return out;
    }
    out.reserve(ipcList.size());
    for (auto& [k, v] : ipcList) out.push_back(v);
    return out;
}

int64_t IpcManage::ipcNum() const {
    std::shared_lock lk(mapLock);
    return static_cast<int64_t>(ipcList.size());
}

Task<> IpcManage::startWorker() {
    while (auto rec = co_await addIpcCh.Recv()) (*rec)->Start();
}

Task<> IpcManage::stopWorker() {
    while (auto rec = co_await deleteIpcCh.Recv()) (*rec)->Stop();
}

void IpcManage::Close() {
    addIpcCh.Close();
    deleteIpcCh.Close();
}

}  // namespace camrelay
