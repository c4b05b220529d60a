#pragma once
// The camera registry of one host in a SQLite file. SqliteStore itself is
// blocking and used from one thread at a time; StoreWorker gives it a
// thread of its own so that event loops only await it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/registry_backend.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

struct sqlite3;

namespace camrelay {

struct CameraEntry {
    std::string id;
    std::string url;
    bool operator==(const CameraEntry&) const = default;
};

class SqliteStore {
public:
    // Marks the file as ours ("CRLY") so that another program's database
    // is never taken for an empty registry.
    static constexpr int kApplicationId = 0x43524c59;
    static constexpr int kSchemaVersion = 1;

    // Opens or creates the registry file. Fails, with a reason fit for the
    // operator, when the file is corrupt, belongs to another program, has
    // a schema of a later version, or cannot be written.
    static Result<std::unique_ptr<SqliteStore>> Open(const std::string& path);
    ~SqliteStore();
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    // Every camera in the order of its first registration.
    Result<std::vector<CameraEntry>> Load();
    // Applies the changes in one transaction: all or none.
    Error Apply(const std::vector<RegistryChange>& changes);

private:
    explicit SqliteStore(sqlite3* db) : db_(db) {}
    Error exec(const char* sql);
    Error lastError(const char* what) const;

    sqlite3* db_;
};

// A thread of its own that runs jobs one at a time, in order. The queue is
// bounded: a job offered to a full queue is refused at once, never waited
// for on the caller's loop.
class StoreWorker {
public:
    explicit StoreWorker(size_t capacity);
    ~StoreWorker();
    StoreWorker(const StoreWorker&) = delete;
    StoreWorker& operator=(const StoreWorker&) = delete;

    // Runs fn on the worker thread and resumes the caller on its own
    // executor with fn's error; a full queue answers an error at once.
    Task<Error> Run(std::function<Error()> fn);

private:
    void loop();

    size_t capacity_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    std::thread thread_;
};

// The backend of -db: every change is committed to the file before the
// relay's own registry follows it; requests are applied one at a time so
// that the file and the memory see them in the same order.
class SqliteBackend : public RegistryBackend {
public:
    explicit SqliteBackend(std::unique_ptr<SqliteStore> store, size_t queue = 256);
    Task<Error> Apply(std::vector<RegistryChange> changes, IpcManage& local) override;

private:
    std::shared_ptr<SqliteStore> store_;
    StoreWorker worker_;
    // A token of capacity one: holding it is holding the request order.
    Chan<bool> turn_{1};
};

}  // namespace camrelay
