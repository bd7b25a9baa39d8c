// Load and faults on loopback, bounded in count and time: 200 learners sharing one invite code
// with an allowance of 1,000 make 2,000 calls across two tavrin-server processes on one store
// (SQLite, and a private PostgreSQL cluster). The allowance is never oversold and every delivered
// reply carries its own "remaining"; units of failed model calls come back; a process killed with
// SIGKILL mid-load leaves, once started again, exactly as many units charged as replies delivered.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/postgres_cluster.hpp"
#include "support/run_program.hpp"
#include "support/server_process.hpp"
#include "support/stub_server.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/json.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using test::ProgramResult;
using test::ServerProcess;
using test::StubServer;

namespace {

constexpr int LEARNERS = 200;
constexpr int CALLS = 2000;
constexpr int ALLOWANCE = 1000;
// Every loop below stops by this time, finished or not.
constexpr auto TIME_LIMIT = std::chrono::seconds(150);

const char* SLIM = R"({"cards": [{"kind": "basic", "section_title": "S", "text": "Q?", "answer": "A", "extra": "",
  "tags": [], "confidence": 0.8}], "source_summary": "s", "hint_addressed": true, "figures": []})";

std::string chat_reply() {
    Json j = Json::object();
    j["choices"] = Json::array({{{"message", {{"role", "assistant"}, {"content", SLIM}}}}});
    j["model"] = "stub-model";
    return j.dump();
}

const std::string BODY = R"({"text": "Acute kidney injury", "hint": "", "mode": "textbook", "depth": "standard",
  "tag_vocab": [], "domain_notes": "", "kind": "capture", "source": {"app": "", "document": "", "page_index": null,
  "page_label": null, "url": "", "breadcrumb": ""}})";

// What the learners saw.
struct Tally {
    std::mutex m;
    int served = 0, used_up = 0, model_failed = 0, cut_off = 0, other = 0, started = 0;
    int asked_again = 0;  // the last units were held by calls under way: 429, and the same call again
    std::multiset<std::int64_t> remaining;
};

class ServerLoad : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Each learner keeps its connection between calls, as the app does: thousands of calls,
        // each on a connection of its own, would leave as many loopback ports waiting to be free
        // again for a minute.
        http::keep_connections(true);
        dir = make_private_temp_dir("vorn-server-load");
        if (GetParam() == "postgresql") {
            test::PostgresCluster* pg = test::PostgresCluster::shared();
            if (!pg) {
                std::fprintf(stderr, "\n*** SKIPPING THE POSTGRESQL LOAD RUN OF THE CARD SERVICE: %s ***\n\n",
                             test::PostgresCluster::why_not().c_str());
                GTEST_SKIP() << "no PostgreSQL: " << test::PostgresCluster::why_not();
            }
            db = pg->new_database();
        } else {
            db = (dir / "codes.db").string();
        }
        ProgramResult add = test::run_program(test::server_program(),
                                              {"codes", "add", "--name", "Class 7b", "--allowance",
                                               std::to_string(ALLOWANCE), "--db", db},
                                              dir);
        ASSERT_EQ(add.status, 0) << add.err;
        code = add.out.substr(0, add.out.find('\n'));
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& s : servers)
                if (s) std::fprintf(stderr, "--- tavrin-server's log (tail):\n%s", tail(s->err()).c_str());
        servers.clear();
        http::keep_connections(false);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static std::string tail(const std::string& log) {
        return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
    }

    std::unique_ptr<ServerProcess> start(const std::string& name) {
        // No rate limit and no cap: the allowance alone decides.
        auto s = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--db", db, "--provider", "openai", "--base-url", upstream.url(), "--model",
                                     "model-" + name, "--instance", name, "--rate", "0", "--max-in-flight", "0",
                                     "--threads", "256", "--no-access-log"},
            dir, std::map<std::string, std::string>{{"OPENAI_API_KEY", ""}});
        EXPECT_TRUE(s->started());
        return s;
    }

    Json code_row() {
        ProgramResult r = test::run_program(test::server_program(), {"codes", "list", "--json", "--db", db}, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        return Json::parse(r.out).at(0);
    }

    // One call; the learner's view of it goes into the tally. Returns false when the connection
    // broke (or could not be made).
    bool learner_call(const std::string& url, Tally& t) { return learner_call(url, t, code); }
    bool learner_call(const std::string& url, Tally& t, const std::string& with_code) {
        http::Request r;
        r.method = "POST";
        r.url = url + "/v1/generate";
        r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + with_code}};
        r.body = BODY;
        r.timeout_s = 60;
        try {
            http::Response res = http::send(r);
            // The learner asks again while the last units are held by other calls under way.
            while (res.status == 429 && std::chrono::steady_clock::now() < deadline_) {
                {
                    std::lock_guard lock(t.m);
                    ++t.asked_again;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                res = http::send(r);
            }
            std::lock_guard lock(t.m);
            if (res.status == 200) {
                ++t.served;
                t.remaining.insert(Json::parse(res.body).at("remaining").get<std::int64_t>());
            } else if (res.status == 402) {
                ++t.used_up;
            } else if (res.status == 502) {
                ++t.model_failed;
            } else {
                ++t.other;
            }
            return true;
        } catch (const Error&) {
            std::lock_guard lock(t.m);
            ++t.cut_off;
            return false;
        }
    }

    void report(const char* what, const Tally& t, const Json& row, int upstream_calls) {
        std::printf("[load] %s, %s: calls %d, served %d, refused as used up %d, model failures (units returned) %d, "
                    "cut off by the kill %d, other %d, asked again while the last units were held %d; upstream "
                    "calls %d; charged %lld, held %lld, delivered %d\n",
                    GetParam().c_str(), what, t.started, t.served, t.used_up, t.model_failed, t.cut_off, t.other,
                    t.asked_again, upstream_calls, static_cast<long long>(row["used"].get<std::int64_t>()),
                    static_cast<long long>(row["held"].get<std::int64_t>()), t.served);
    }

    fs::path dir;
    std::string db, code;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + TIME_LIMIT;
    StubServer upstream{512};
    std::vector<std::unique_ptr<ServerProcess>> servers;
};

TEST_P(ServerLoad, NeverOversoldAndFailedCallsCostNothing) {
    std::atomic<int> upstream_calls{0}, upstream_failures{0};
    upstream.respond([&](const test::Recorded& r) {
        if (r.path == "/api/show") return test::Reply{404, R"({"error": "not found"})"};
        // One call in ten fails.
        if (++upstream_calls % 10 == 0) {
            ++upstream_failures;
            return test::Reply{500, R"({"error": "overloaded"})"};
        }
        return test::Reply{200, chat_reply()};
    });
    servers.push_back(start("a"));
    servers.push_back(start("b"));
    const std::string urls[2] = {servers[0]->url(), servers[1]->url()};

    Tally t;
    std::atomic<int> next{0};
    const auto deadline = deadline_;
    std::vector<std::thread> learners;
    for (int i = 0; i < LEARNERS; ++i)
        learners.emplace_back([&, i] {
            while (std::chrono::steady_clock::now() < deadline) {
                const int n = next++;
                if (n >= CALLS) return;
                {
                    std::lock_guard lock(t.m);
                    ++t.started;
                }
                learner_call(urls[(i + n) % 2], t);
            }
        });
    for (auto& l : learners) l.join();

    const Json row = code_row();
    report("2,000 calls, the model failing one in ten", t, row, upstream_calls.load());
    ASSERT_EQ(t.started, CALLS) << "the time limit ran out";
    EXPECT_EQ(t.served, ALLOWANCE);
    EXPECT_EQ(t.model_failed, upstream_failures.load());
    EXPECT_EQ(t.used_up, CALLS - ALLOWANCE - t.model_failed);
    EXPECT_EQ(t.other + t.cut_off, 0);
    // Every "remaining" from 999 down to 0, each once: none skipped, none below zero.
    std::multiset<std::int64_t> expected;
    for (int r = 0; r < ALLOWANCE; ++r) expected.insert(r);
    EXPECT_EQ(t.remaining, expected);
    EXPECT_EQ(row["used"], ALLOWANCE);
    EXPECT_EQ(row["held"], 0);
    EXPECT_EQ(row["remaining"], 0);
}

TEST_P(ServerLoad, AProcessKilledMidLoadChargesOnlyWhatWasDelivered) {
    // The stand-in answers at once until the gate closes; then it holds every call until it opens.
    std::mutex m;
    std::condition_variable cv;
    bool gate_closed = false;
    int held_from_a = 0;
    std::atomic<int> upstream_calls{0};
    upstream.respond([&](const test::Recorded& r) {
        if (r.path == "/api/show") return test::Reply{404, R"({"error": "not found"})"};
        ++upstream_calls;
        std::unique_lock lock(m);
        if (gate_closed) {
            const bool from_a = r.body.find("\"model-a\"") != std::string::npos;
            if (from_a) ++held_from_a;
            cv.notify_all();
            cv.wait(lock, [&] { return !gate_closed; });
            if (from_a) --held_from_a;
        }
        return test::Reply{200, chat_reply()};
    });
    servers.push_back(start("a"));
    servers.push_back(start("b"));

    std::mutex url_m;
    std::condition_variable url_cv;
    std::string url_a = servers[0]->url();
    const std::string url_b = servers[1]->url();
    int outstanding_a = 0;  // learners' calls to A under way (guarded by m)

    Tally t;
    std::atomic<int> next{0};
    const auto deadline = deadline_;
    std::vector<std::thread> learners;
    for (int i = 0; i < LEARNERS; ++i)
        learners.emplace_back([&, i] {
            while (std::chrono::steady_clock::now() < deadline) {
                const int n = next++;
                if (n >= CALLS) return;
                {
                    std::lock_guard lock(t.m);
                    ++t.started;
                }
                if ((i + n) % 2 == 0) {
                    std::string url;
                    {
                        std::lock_guard lock(url_m);
                        url = url_a;
                    }
                    {
                        std::lock_guard lock(m);
                        ++outstanding_a;
                    }
                    const bool answered = learner_call(url, t);
                    {
                        std::lock_guard lock(m);
                        --outstanding_a;
                        cv.notify_all();
                    }
                    // A learner whose server went away waits until it is back.
                    if (!answered) {
                        std::unique_lock lock(url_m);
                        url_cv.wait_until(lock, deadline, [&] { return url_a != url; });
                    }
                } else {
                    learner_call(url_b, t);
                }
            }
        });

    // A third of the way through the allowance, close the gate and wait until every call to A is
    // parked at the model (none is between its charge and its reply): then kill A.
    auto served = [&] {
        std::lock_guard lock(t.m);
        return t.served;
    };
    while (served() < ALLOWANCE / 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::unique_lock lock(m);
        gate_closed = true;
        // Not an ASSERT: the learners' threads must still be joined below.
        EXPECT_TRUE(cv.wait_until(lock, deadline, [&] { return outstanding_a > 0 && held_from_a == outstanding_a; }))
            << "calls to A never all reached the model";
    }
    servers[0]->kill_now();
    const Json during = code_row();
    {
        std::lock_guard lock(m);
        gate_closed = false;
    }
    cv.notify_all();

    // A starts again under its own name and gives back what its killed calls held.
    servers[0] = start("a");
    {
        std::lock_guard lock(url_m);
        url_a = servers[0]->url();
    }
    url_cv.notify_all();
    for (auto& l : learners) l.join();

    const Json row = code_row();
    report("2,000 calls, one process killed mid-load", t, row, upstream_calls.load());
    std::printf("[load] %s: held when A was killed %lld; A at its start again: %s", GetParam().c_str(),
                static_cast<long long>(during["held"].get<std::int64_t>()),
                servers[0]->err().empty() ? "nothing to give back\n" : servers[0]->err().c_str());
    ASSERT_EQ(t.started, CALLS) << "the time limit ran out";
    EXPECT_GT(t.cut_off, 0);
    EXPECT_GT(during["held"].get<std::int64_t>(), 0);
    EXPECT_EQ(row["used"].get<int>(), t.served);  // charged == delivered
    EXPECT_EQ(row["held"], 0);
    EXPECT_EQ(t.served, ALLOWANCE);
    EXPECT_EQ(t.other, 0);
    std::set<std::int64_t> distinct(t.remaining.begin(), t.remaining.end());
    EXPECT_EQ(distinct.size(), t.remaining.size());
    EXPECT_EQ(*distinct.begin(), 0);
}

INSTANTIATE_TEST_SUITE_P(Storage, ServerLoad, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Codes that learners on both processes share: the two processes' batches, under way at once,
// take the codes' rows in one order, so that neither waits for a row the other holds while it
// holds one the other waits for (PostgreSQL would end one of them after a second as a deadlock).
using SharedCodes = ServerLoad;

TEST_P(SharedCodes, BatchesOfTwoProcessesNeverDeadlock) {
    upstream.respond([](const test::Recorded& r) {
        if (r.path == "/api/show") return test::Reply{404, R"({"error": "not found"})"};
        return test::Reply{200, chat_reply()};
    });
    std::vector<std::string> codes;
    for (int i = 0; i < 4; ++i) {
        ProgramResult add = test::run_program(
            test::server_program(),
            {"codes", "add", "--name", "Group " + std::to_string(i), "--allowance", "100000", "--db", db}, dir);
        ASSERT_EQ(add.status, 0) << add.err;
        codes.push_back(add.out.substr(0, add.out.find('\n')));
    }
    servers.push_back(start("a"));
    servers.push_back(start("b"));
    const std::string urls[2] = {servers[0]->url(), servers[1]->url()};
    test::PostgresCluster* pg = test::PostgresCluster::shared();
    const std::string deadlocks = "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()";
    const std::string before = pg->query(db, deadlocks);

    constexpr int learners = 60, calls_each = 20;
    Tally t;
    const auto deadline = deadline_;
    std::vector<std::thread> threads;
    for (int i = 0; i < learners; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < calls_each && std::chrono::steady_clock::now() < deadline; ++n)
                learner_call(urls[(i + n / 2) % 2], t, codes[static_cast<size_t>(i + n) % codes.size()]);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(t.served, learners * calls_each);
    EXPECT_EQ(t.other + t.cut_off + t.model_failed + t.used_up, 0);

    // The servers' sessions end and report what they counted.
    servers.clear();
    const std::string others =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         pg->query(db, others) != "0" && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pg->query(db, deadlocks), before);
}

INSTANTIATE_TEST_SUITE_P(Storage, SharedCodes, ::testing::Values("postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
