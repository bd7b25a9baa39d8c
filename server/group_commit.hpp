#pragma once
// Changes to the store made by many request threads, written together.
//
// Each change of an allowance is a small transaction, and what it costs is mostly the commit (the
// log written, locks taken and given back), not the change. Under load the threads would queue
// for the one writer and each wait for all commits before its own. Here a change waits only while
// a batch is being written; then every waiting change is written in one transaction and one
// commit, in the order they came. With a single caller nothing waits: its change is written at
// once, alone. The batch is written by the first waiting thread (`Writer::caller`: best when
// writing is work done in this process, as with SQLite), or by a thread of its own
// (`Writer::own_thread`: best when a batch mostly waits for a database server to answer; the
// next batch starts as soon as one ends, without waking a caller to write it).
//
// A change that fails spoils its batch: the batch is rolled back and every change in it is
// written again on its own, so that only the failing one reports the failure.

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::server {

class GroupCommit {
public:
    struct Transaction {
        std::function<void()> begin;
        std::function<void()> commit;
        std::function<void()> rollback;  // must not throw
    };

    enum class Writer { caller, own_thread };

    // `transaction` opens, commits and rolls back a transaction on the connection that the
    // changes use; only one thread at a time ever uses them.
    explicit GroupCommit(Transaction transaction, size_t max_batch = 256, Writer writer = Writer::caller);
    ~GroupCommit();
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Runs `change` inside a transaction, together with those of other threads waiting at the
    // same time, and returns once its transaction is committed; rethrows what `change` or the
    // commit threw. `change` writes its results into the caller's variables.
    void run(const std::function<void()>& change);

    // Changes waiting for the next batch (for tests).
    size_t waiting();

private:
    struct Entry {
        const std::function<void()>* change;
        std::exception_ptr error{};
        bool done = false;
        bool writes_next = false;  // handed the writing of the next batch
        std::condition_variable woken{};
    };

    std::vector<Entry*> next_batch();  // with mutex_ held
    void write_batches();               // the writer's own thread
    void write(const std::vector<Entry*>& batch);
    void write_alone(Entry& e);

    Transaction tx_;
    size_t max_batch_;
    std::mutex mutex_;
    std::vector<Entry*> waiting_;
    bool writing_ = false;
    bool stopping_ = false;
    std::condition_variable work_;  // wakes the writer's own thread
    std::thread writer_;            // with Writer::own_thread
};

}  // namespace vorn::server
