/*
 * Checks that the SQLite registry keeps its cameras across reopening, that it refuses files it
 * cannot use, and that the worker runs store jobs on another thread. Changes go in through Apply,
 * the store is closed and a new one reads them back, while plain SQL prepares foreign or broken
 * files. The worker test blocks the thread with one job to make the queue's limit visible. An
 * Error that tests false means success.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>

#include "registry/sqlite_store.hpp"

using namespace camrelay;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the six X's, so it needs a writable buffer.
        std::string tmpl = (fs::temp_directory_path() / "camrelay-db-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }

private:
    std::string path_;
};

// Runs SQL through a connection of its own, past the store. A failed open ends only this function,
// not the calling test.
void RawSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
}

RegistryChange Add(std::string id, std::string url) { return {RegistryChange::Kind::Add, std::move(id), std::move(url)}; }
RegistryChange Del(std::string id) { return {RegistryChange::Kind::Del, std::move(id), {}}; }

// Opens the file anew, so the list comes from the database and not from an earlier store. A
// failure is recorded and gives an empty list.
std::vector<CameraEntry> Reload(const std::string& path) {
    auto st = SqliteStore::Open(path);
    EXPECT_TRUE(st) << st.error().String();
    if (!st) return {};
    auto cams = (*st)->Load();
    EXPECT_TRUE(cams) << cams.error().String();
    return cams ? *cams : std::vector<CameraEntry>{};
}

TEST(SqliteStore, ChangesSurviveReopeningInRegistrationOrder) {
    TempDir dir;
    const auto path = dir.File("reg.db");
    {
        auto st = SqliteStore::Open(path);
        ASSERT_TRUE(st) << st.error().String();
        // The entry with the empty id is skipped without failing the batch: it is missing from the
        // list read back below.
        ASSERT_FALSE((*st)->Apply({Add("c", "rtsp://h/c"), Add("a", "rtsp://h/a"), Add("", "rtsp://h/none"),
                                   Add("b", "rtsp://h/b")}));
        // A new URL keeps the camera's place; a delete of an unknown id is no error.
        ASSERT_FALSE((*st)->Apply({Add("c", "rtsp://h/c2"), Del("a"), Del("zz"), Add("a", "rtsp://h/a")}));
    }
    // The first batch gives c, a, b. In the second, c changes in place, while a is deleted and
    // added again behind b: c, b, a.
    EXPECT_EQ(Reload(path), (std::vector<CameraEntry>{{"c", "rtsp://h/c2"}, {"b", "rtsp://h/b"}, {"a", "rtsp://h/a"}}));
    {
        auto st = SqliteStore::Open(path);
        ASSERT_TRUE(st);
        // The id "*" clears the whole registry. Changes apply in order, so d, added after it,
        // stays.
        ASSERT_FALSE((*st)->Apply({Del("*"), Add("d", "rtsp://h/d")}));
    }
    EXPECT_EQ(Reload(path), (std::vector<CameraEntry>{{"d", "rtsp://h/d"}}));

    // WAL mode, so that readers never wait for the writer.
    sqlite3* db = nullptr;
    // WAL mode is recorded in the database file, so a plain connection sees it too.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(SqliteStore, AnEmptyFileBecomesAnEmptyRegistry) {
    TempDir dir;
    const auto path = dir.File("empty.db");
    // SQLite takes a file of zero bytes as a new, empty database.
    std::ofstream(path).close();
    EXPECT_TRUE(Reload(path).empty());
}

TEST(SqliteStore, FilesThatAreNotOurRegistryAreRefused) {
    static_assert(SqliteStore::kApplicationId == 1129466969, "the cases below write this mark");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"text file",
         [](const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); },
         "damaged"},
        {"another program's database",
         [](const std::string& p) { RawSql(p, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x');"); },
         "another program"},
        {"another program's marked database",
         [](const std::string& p) { RawSql(p, "PRAGMA application_id = 1234; CREATE TABLE t (x);"); },
         "another program"},
        {"a later schema",
         [](const std::string& p) {
             RawSql(p, "CREATE TABLE cameras (seq INTEGER PRIMARY KEY, id TEXT, url TEXT);"
                       "PRAGMA application_id = 1129466969; PRAGMA user_version = 9;");
         },
         "later camrelay"},
        {"our mark without our table",
         [](const std::string& p) {
             RawSql(p, "CREATE TABLE other (x); PRAGMA application_id = 1129466969; PRAGMA user_version = 1;");
         },
         "not as camrelay writes it"},
        {"truncated registry",
         [](const std::string& p) {
             {
                 auto st = SqliteStore::Open(p);
                 ASSERT_TRUE(st);
                 std::vector<RegistryChange> many;
                 // 2000 URLs of over 100 bytes make more than 200,000 bytes, so halving the file
                 // cuts off many pages in use.
                 for (int i = 0; i < 2000; ++i)
                     many.push_back(Add("camera-" + std::to_string(i), "rtsp://10.0.0.1/" + std::string(100, 'p')));
                 ASSERT_FALSE((*st)->Apply(many));
                 // Moves the rows from the write-ahead log into the main file; otherwise the
                 // halving below might cut a file that holds few of them.
                 RawSql(p, "PRAGMA wal_checkpoint(TRUNCATE);");
             }
             // With the log gone, SQLite cannot bring the cut pages back from it. Removing an
             // absent file is no error.
             fs::remove(p + "-wal");
             fs::remove(p + "-shm");
             fs::resize_file(p, fs::file_size(p) / 2);
         },
         "damaged"},
        {"a directory", [](const std::string& p) { fs::create_directory(p); }, "cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.File("reg.db");
        c.make(path);
        const auto sizeBefore = fs::is_regular_file(path) ? fs::file_size(path) : 0;
        auto st = SqliteStore::Open(path);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().String().find(c.reason), std::string::npos) << st.error().String();
        // Refusing a file never rewrites it.
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(fs::file_size(path), sizeBefore);
        }
    }
}

TEST(SqliteStore, AMissingDirectoryIsRefused) {
    TempDir dir;
    auto missing = SqliteStore::Open(dir.File("no/such/dir/reg.db"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().String().find("cannot open"), std::string::npos) << missing.error().String();
    // Open must not create parent directories on its way to failing.
    EXPECT_FALSE(fs::exists(dir.File("no")));
}

TEST(SqliteStore, AReadOnlyFileIsRefused) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
    TempDir dir;
    const auto path = dir.File("ro.db");
    // Creates the file; the temporary store is destroyed at the end of this statement, before the
    // permissions change.
    ASSERT_TRUE(SqliteStore::Open(path));
    fs::permissions(path, fs::perms::owner_read);
    auto ro = SqliteStore::Open(path);
    ASSERT_FALSE(ro);
    EXPECT_NE(ro.error().String().find("not writable"), std::string::npos) << ro.error().String();
}

// Blocks the calling thread until the completion handler has set the promise, which is why the
// handler may refer to a local.
Error RunSync(StoreWorker& w, std::function<Error()> fn) {
    std::promise<Error> done;
    asio::co_spawn(Runtime::Get().Next(), w.Run(std::move(fn)),
                   [&](std::exception_ptr, Error err) { done.set_value(std::move(err)); });
    return done.get_future().get();
}

TEST(StoreWorker, RunsOffTheLoopAndRefusesWhenFull) {
    StoreWorker w(1);
    std::thread::id ranOn;
    auto caller = std::this_thread::get_id();
    EXPECT_FALSE(RunSync(w, [&] {
        ranOn = std::this_thread::get_id();
        return Error();
    }));
    EXPECT_NE(ranOn, caller);
    EXPECT_EQ(RunSync(w, [] { return Error("disk full"); }).String(), "disk full");

    // One job holds the thread, one waits in the queue: a third is refused
    // at once instead of waiting on the caller's loop.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::latch started(1);
    std::promise<Error> first, second;

    asio::co_spawn(Runtime::Get().Next(), w.Run([&] {
        started.count_down();
        released.wait();
        return Error();
    }), [&](std::exception_ptr, Error e) { first.set_value(e); });
    // The first job must be on the thread by now: if it still sat in the queue, both later jobs
    // could be refused.
    started.wait();
    // Of two more, one finds the single place of the queue taken and is
    // refused at once; the other waits its turn.
    std::promise<Error> third;
    // The two jobs may start on different loops, so either can reach the queue first; the test
    // accepts both orders.
    asio::co_spawn(Runtime::Get().Next(), w.Run([] { return Error(); }),
                   [&](std::exception_ptr, Error e) { second.set_value(e); });
    asio::co_spawn(Runtime::Get().Next(), w.Run([] { return Error(); }),
                   [&](std::exception_ptr, Error e) { third.set_value(e); });
    auto f2 = second.get_future(), f3 = third.get_future();
    std::future<Error>* refused = nullptr;
    std::future<Error>* waiting = nullptr;
    // Polls for about 5 seconds at most (500 rounds of 10 ms) and ends as soon as one job is
    // answered.
    for (int i = 0; i < 500 && !refused; ++i) {
        if (f2.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) refused = &f2, waiting = &f3;
        else if (f3.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) refused = &f3, waiting = &f2;
    }
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(refused->get().String().find("busy"), std::string::npos);
    // The timeout shows that the queued job has not run while the thread is held.
    EXPECT_EQ(waiting->wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    EXPECT_FALSE(first.get_future().get());
    EXPECT_FALSE(waiting->get());
}

}  // namespace
