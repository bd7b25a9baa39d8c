#include "server/group_commit.hpp"

#include <algorithm>

namespace vorn::server {

GroupCommit::GroupCommit(Transaction transaction, size_t max_batch, Writer writer)
    : tx_(std::move(transaction)), max_batch_(std::max<size_t>(max_batch, 1)) {
    if (writer == Writer::own_thread) writer_ = std::thread([this] { write_batches(); });
}

GroupCommit::~GroupCommit() {
    if (!writer_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    writer_.join();
}

std::vector<GroupCommit::Entry*> GroupCommit::next_batch() {
    const size_t n = std::min(waiting_.size(), max_batch_);
    std::vector<Entry*> batch(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    return batch;
}

void GroupCommit::write_batches() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;  // stopping, and every change is written
        const std::vector<Entry*> batch = next_batch();
        writing_ = true;
        lock.unlock();
        write(batch);
        lock.lock();
        writing_ = false;
        for (Entry* e : batch) {
            e->done = true;
            e->woken.notify_one();
        }
    }
}

void GroupCommit::run(const std::function<void()>& change) {
    Entry mine{&change};
    std::unique_lock lock(mutex_);
    waiting_.push_back(&mine);
    if (writer_.joinable()) {
        if (!writing_) work_.notify_one();
        mine.woken.wait(lock, [&] { return mine.done; });
        lock.unlock();
        if (mine.error) std::rethrow_exception(mine.error);
        return;
    }
    if (writing_) {
        // Each waiting thread is woken once: when its change is written, or when it is its turn
        // to write the next batch.
        mine.woken.wait(lock, [&] { return mine.done || mine.writes_next; });
        if (mine.done) {
            lock.unlock();
            if (mine.error) std::rethrow_exception(mine.error);
            return;
        }
    }
    writing_ = true;
    while (!mine.done) {
        // The changes waiting longest, this thread's own among them unless more than a batch
        // waits before it (then it writes those first).
        const std::vector<Entry*> batch = next_batch();
        lock.unlock();
        write(batch);
        lock.lock();
        for (Entry* e : batch) {
            e->done = true;
            if (e != &mine) e->woken.notify_one();
        }
    }
    if (waiting_.empty()) {
        writing_ = false;
    } else {
        Entry* next = waiting_.front();
        next->writes_next = true;
        next->woken.notify_one();
    }
    lock.unlock();
    if (mine.error) std::rethrow_exception(mine.error);
}

size_t GroupCommit::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void GroupCommit::write(const std::vector<Entry*>& batch) {
    if (batch.size() == 1) {
        write_alone(*batch.front());
        return;
    }
    try {
        tx_.begin();
    } catch (...) {
        for (Entry* e : batch) e->error = std::current_exception();
        return;
    }
    try {
        for (Entry* e : batch) (*e->change)();
        tx_.commit();
        return;
    } catch (...) {
        tx_.rollback();
    }
    for (Entry* e : batch) write_alone(*e);
}

void GroupCommit::write_alone(Entry& e) {
    e.error = nullptr;
    try {
        tx_.begin();
    } catch (...) {
        e.error = std::current_exception();
        return;
    }
    try {
        (*e.change)();
        tx_.commit();
    } catch (...) {
        e.error = std::current_exception();
        tx_.rollback();
    }
}

}  // namespace vorn::server
