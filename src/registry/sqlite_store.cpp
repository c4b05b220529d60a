/*
 * Keeps the camera list in a SQLite file and lets coroutines change it without blocking their
 * loops. Open identifies the file before altering it, then sets up journaling and checks that the
 * file is intact and writable. A change enters at SqliteBackend::Apply, which takes the turn
 * token, queues the transaction on StoreWorker's thread, and follows a commit with the same
 * changes to the relay's own registry. The job queue and the closing flag are shared between
 * threads under mu_.
 */
#include "registry/sqlite_store.hpp"

#include <sqlite3.h>

#include "app/ipc_manage.hpp"
#include "util/text.hpp"

namespace camrelay {

namespace {

// A prepared statement that finalizes itself.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    // SQL that is empty or only a comment prepares with SQLITE_OK but yields no statement, hence
    // both tests.
    bool ok() const { return rc_ == SQLITE_OK && st_ != nullptr; }
    sqlite3_stmt* get() const { return st_; }
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the text, so s need not live
    // until step.
    void bind(int i, const std::string& s) { sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
    int step() { return sqlite3_step(st_); }
    // A statement that was stepped must be reset before it is bound again, and sqlite3_reset alone
    // keeps the old bindings.
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    std::string text(int col) const {
        // The text is fetched before its length, since fetching may convert the value and change
        // its size. A NULL column reads as an empty string.
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
    }
    int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }

private:
    sqlite3_stmt* st_ = nullptr;
    int rc_;
};

// The reason an open database cannot serve as the registry, or none.
Error checkOrCreate(sqlite3* db) {
    auto corrupt = [&](const char* what) {
        return Error(Sprintf("%s: %s (not a camrelay registry database, or a damaged one)", what, sqlite3_errmsg(db)));
    };
    // Opening does not read the file, so one that is not a database at all is first noticed here.
    Stmt app(db, "PRAGMA application_id");
    if (!app.ok() || app.step() != SQLITE_ROW) return corrupt("cannot read the file");
    const int64_t appId = app.integer(0);
    Stmt ver(db, "PRAGMA user_version");
    if (!ver.ok() || ver.step() != SQLITE_ROW) return corrupt("cannot read the file");
    const int64_t version = ver.integer(0);
    Stmt objects(db, "SELECT count(*) FROM sqlite_master");
    if (!objects.ok() || objects.step() != SQLITE_ROW) return corrupt("cannot read the file");
    const int64_t nObjects = objects.integer(0);

    // All three must be zero. A database with no marks but one table of its own has nObjects 1,
    // falls through, and is refused below because its application_id is 0.
    if (appId == 0 && version == 0 && nObjects == 0) {
        // A new file (or an empty one): ours from now on.
        char* msg = nullptr;
        // The table and both marks commit together. A file left with the table but no
        // application_id would be refused at the next start as another program's.
        const std::string sql = Sprintf(
            "BEGIN IMMEDIATE;"
            "CREATE TABLE cameras (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, url TEXT NOT NULL);"
            "PRAGMA application_id = %d; PRAGMA user_version = %d; COMMIT;",
            SqliteStore::kApplicationId, SqliteStore::kSchemaVersion);
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            // The message is copied before it is freed and before ROLLBACK replaces the
            // connection's last error.
            Error err(Sprintf("cannot create the registry: %s", msg ? msg : sqlite3_errmsg(db)));
            sqlite3_free(msg);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return err;
        }
        return Error();
    }
    if (appId != SqliteStore::kApplicationId)
        return Error(Sprintf("the file belongs to another program (SQLite application_id %d, user_version %d): "
                             "not a camrelay registry",
                             appId, version));
    if (version > SqliteStore::kSchemaVersion)
        return Error(Sprintf("the registry was written by a later camrelay (schema version %d, this one reads %d)",
                             version, SqliteStore::kSchemaVersion));
    if (version < 1) return Error(Sprintf("unknown registry schema version %d", version));
    // Preparing is enough to prove that the table and its three columns exist; the statement is
    // never stepped.
    Stmt cams(db, "SELECT seq, id, url FROM cameras LIMIT 0");
    if (!cams.ok()) return Error(Sprintf("the registry's table is not as camrelay writes it: %s", sqlite3_errmsg(db)));
    return Error();
}

}  // namespace

Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    // Owned before rc is looked at, because a failed open usually still returns a handle that has
    // to be closed.
    std::unique_ptr<SqliteStore> store(new SqliteStore(db));
    if (rc != SQLITE_OK) return Error(Sprintf("cannot open: %s", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_extended_result_codes(db, 1);
    // Another process holding the file a moment is waited for; longer is
    // an error, not a stall.
    sqlite3_busy_timeout(db, 2000);
    // SQLite quietly falls back to read-only when the system denies writing, so a successful open
    // does not prove write access.
    if (sqlite3_db_readonly(db, "main") == 1) return Error("the file is not writable");
    // Comes before the switch to WAL, which is recorded in the file: another program's database is
    // refused unchanged.
    if (Error err = checkOrCreate(db)) return err;

    {
        Stmt wal(db, "PRAGMA journal_mode = WAL");
        if (!wal.ok() || wal.step() != SQLITE_ROW || wal.text(0) != "wal")
            return Error(Sprintf("cannot switch to WAL mode: %s", sqlite3_errmsg(db)));
    }
    // A change is answered only once it would survive a power loss.
    if (Error err = store->exec("PRAGMA synchronous = FULL")) return err;
    {
        Stmt check(db, "PRAGMA quick_check");
        if (!check.ok() || check.step() != SQLITE_ROW || check.text(0) != "ok")
            return Error(Sprintf("the file is damaged (integrity check: %s)",
                                 check.ok() ? check.text(0) : std::string(sqlite3_errmsg(db))));
    }
    // Writing is proved now rather than at the first change a client makes.
    if (Error err = store->exec("BEGIN IMMEDIATE; PRAGMA user_version = 1; COMMIT")) {
        // sqlite3_exec stops at the first statement that fails, which can leave the transaction
        // open.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return Error(Sprintf("the file is not writable: %s", err.String()));
    }
    return store;
}

// sqlite3_close refuses while statements are unfinalized; each Stmt is a local that ends before
// the store does.
SqliteStore::~SqliteStore() { sqlite3_close(db_); }

Error SqliteStore::lastError(const char* what) const { return Error(Sprintf("%s: %s", what, sqlite3_errmsg(db_))); }

Error SqliteStore::exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return Error();
    Error err(msg ? std::string(msg) : std::string(sqlite3_errmsg(db_)));
    sqlite3_free(msg);
    return err;
}

Result<std::vector<CameraEntry>> SqliteStore::Load() {
    Stmt st(db_, "SELECT id, url FROM cameras ORDER BY seq");
    if (!st.ok()) return lastError("cannot read the registry");
    std::vector<CameraEntry> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) out.push_back({st.text(0), st.text(1)});
    // Only SQLITE_DONE means the rows ran out. Any other code is an error, so a list cut short is
    // not returned as the whole registry.
    if (rc != SQLITE_DONE) return lastError("cannot read the registry");
    return out;
}

Error SqliteStore::Apply(const std::vector<RegistryChange>& changes) {
    // IMMEDIATE takes the write lock now, so another writer is waited for here and not halfway
    // through the changes.
    if (Error err = exec("BEGIN IMMEDIATE")) return Error("cannot write the registry: " + err.String());
    auto fail = [&](const char* what) {
        // Read before ROLLBACK, which would overwrite the message.
        Error err = lastError(what);
        exec("ROLLBACK");
        return err;
    };
    // A new URL keeps the camera's place in the order of registration.
    Stmt add(db_,
             "INSERT INTO cameras (id, url) VALUES (?1, ?2) "
             "ON CONFLICT (id) DO UPDATE SET url = excluded.url WHERE url <> excluded.url");
    Stmt del(db_, "DELETE FROM cameras WHERE id = ?1");
    Stmt delAll(db_, "DELETE FROM cameras");
    if (!add.ok() || !del.ok() || !delAll.ok()) return fail("cannot write the registry");
    // Order counts: add a, delete "*", add b leaves only b. Adding a known id with an unchanged
    // URL writes nothing.
    for (const auto& c : changes) {
        if (c.kind == RegistryChange::Kind::Add) {
            if (c.id.empty()) continue;
            add.bind(1, c.id);
            add.bind(2, c.url);
            if (add.step() != SQLITE_DONE) return fail("cannot write the registry");
            add.reset();
        } else if (c.id == "*") {
            if (delAll.step() != SQLITE_DONE) return fail("cannot write the registry");
            delAll.reset();
        } else {
            del.bind(1, c.id);
            // Deleting an id that is not stored also ends in SQLITE_DONE, so it is no error.
            if (del.step() != SQLITE_DONE) return fail("cannot write the registry");
            del.reset();
        }
    }
    if (Error err = exec("COMMIT")) {
        // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
        exec("ROLLBACK");
        return Error("cannot commit to the registry: " + err.String());
    }
    return Error();
}

// With a capacity of 0, Run would refuse each job.
StoreWorker::StoreWorker(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    thread_ = std::thread([this] { loop(); });
}

StoreWorker::~StoreWorker() {
    {
        std::lock_guard lk(mu_);
        // Set under the lock so that the worker cannot miss it between testing the condition and
        // going to sleep.
        closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void StoreWorker::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [this] { return closing_ || !jobs_.empty(); });
            // Closing alone does not end the loop: jobs already queued still run, and the
            // destructor's join waits for them.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs with mu_ released, so a loop calling Run does not wait for the disk.
        job();
    }
}

Task<Error> StoreWorker::Run(std::function<Error()> fn) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Error)>(
        [this, ex](auto handler, std::function<Error()> fn) {
            // The handler can only be moved, but std::function needs a copyable callable, so it is
            // shared.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            bool queued = false;
            {
                std::lock_guard lk(mu_);
                // The running job has already left the queue. With capacity 2, one job running and
                // two waiting, the next is refused.
                if (!closing_ && jobs_.size() < capacity_) {
                    jobs_.push_back([h, ex, fn = std::move(fn)] {
                        Error err;
                        try {
                            err = fn();
                        } catch (const std::exception& e) {
                            // An exception leaving the thread would end the process.
                            err = Error(e.what());
                        }
                        // Posted to ex so that the coroutine resumes on its own executor and not
                        // on the worker thread.
                        asio::post(ex, [h, err = std::move(err)]() mutable { std::move (*h)(std::move(err)); });
                    });
                    queued = true;
                }
            }
            if (queued) {
                cv_.notify_one();
            } else {
                // Posted even though the answer is known, because a handler must not be called
                // from inside the initiating function.
                asio::post(ex, [h] { std::move (*h)(Error("the registry database is busy: try again")); });
            }
        },
        asio::use_awaitable, std::move(fn));
}

SqliteBackend::SqliteBackend(std::unique_ptr<SqliteStore> store, size_t queue)
    : store_(std::move(store)), worker_(queue) {}

Task<Error> SqliteBackend::Apply(std::vector<RegistryChange> changes, IpcManage& local) {
    // Waits while another request holds the token. It is kept through both the commit and the
    // local update, otherwise two requests could reach memory in the opposite order.
    co_await turn_.Send(true);
    Error err;
    try {
        // Built outside the await: g++ 12 mishandles a lambda temporary
        // that lives across a suspension.
        std::function<Error()> job = [store = store_, changes] { return store->Apply(changes); };
        // The job has its own copy of changes, which are read again below once the commit
        // succeeds.
        err = co_await worker_.Run(std::move(job));
        if (!err) {
            for (const auto& c : changes) {
                if (c.kind == RegistryChange::Kind::Add)
                    co_await local.addIPC(c.id, c.url);
                else
                    co_await local.delIPC(c.id);
            }
        }
    } catch (const std::exception& e) {
        err = Error(e.what());
    }
    // Reached after a caught exception too; a token left in the channel would block the next Apply
    // forever.
    turn_.TryRecv();
    co_return err;
}

}  // namespace camrelay
