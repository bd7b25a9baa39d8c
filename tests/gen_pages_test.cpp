// `vorn gen BOOK.pdf --pages/--labels/--chapter` run as a real process against a stand-in card
// service on 127.0.0.1: provenance of the filed cards, the dry run against what is sent, refusals
// of bad ranges, the question before a long range, Ctrl+C, and a run killed with SIGKILL and run
// again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "support/stub_server.hpp"
#include "support/study_book.hpp"
#include "support/test_pdf.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/settings/config.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace vorn;
using test::Recorded;
using test::Reply;
using test::StubServer;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
    int status = -1;
    int signal = 0;
    std::string out, err;
};

// One run of the launcher: started, then waited for (or killed first).
class Program {
public:
    // `terminal`: standard input and standard error are a pseudo-terminal, as for a learner at one.
    Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& dir,
        bool terminal = false)
        : dir_(dir), terminal_(terminal) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) vars[k] = v;
        std::vector<std::string> envs, all{std::string(VORN_BINARY_DIR) + "/vorn/cli/vorn"};
        for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> envp, argv;
        for (auto& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& s : all) argv.push_back(s.data());
        argv.push_back(nullptr);
        int slave = -1;
        if (terminal && ::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        pid_ = ::fork();
        if (pid_ == 0) {
            int o = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = terminal ? slave : ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int i = terminal ? slave : ::open("/dev/null", O_RDONLY);
            if (terminal) ::setsid(), ::ioctl(slave, TIOCSCTTY, 0);
            if (o < 0 || e < 0 || i < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::dup2(i, 0) < 0 ||
                ::chdir(dir.c_str()) != 0)
                ::_exit(127);
            if (terminal) ::close(master_);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (terminal) ::close(slave);
    }

    // Reads the terminal until `text` has appeared on it (true), or the program has closed it.
    bool read_until(const std::string& text) {
        while (screen_.find(text) == std::string::npos) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return false;
            char buf[4096];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            screen_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }

    void signal(int sig) { ::kill(pid_, sig); }

    Result wait() {
        Result r;
        if (terminal_) {
            read_until(std::string(1, '\0'));  // everything until the program closes the terminal
            ::close(master_);
            r.err = screen_;
        }
        int st = 0;
        ::waitpid(pid_, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        r.out = read_file(dir_ / "stdout");
        if (!terminal_) r.err = read_file(dir_ / "stderr");
        return r;
    }

private:
    fs::path dir_;
    bool terminal_;
    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
};

// A card service that holds its answers for requests with pages from `from` on until released.
class HeldService {
public:
    explicit HeldService(StubServer& server, int from = 0) : from_(from) {
        server.respond([this](const Recorded& r) {
            const std::vector<int> pages = studybook::marked_pages(r);
            std::unique_lock lock(m_);
            ++arrived_;
            cv_.notify_all();
            if (from_ > 0 && !pages.empty() && pages.front() >= from_)
                cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
            return studybook::cards_for(r);
        });
    }
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    bool wait_for_requests(int n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= n; });
    }

private:
    int from_;
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    int arrived_ = 0;
};

class GenPages : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_private_temp_dir("vorn-gen-pages-");
        home = dir / "home";
        fs::create_directories(home);
        setenv("ANKIVORN_HOME", home.c_str(), 1);
        env = {{"ANKIVORN_HOME", home.string()}, {"VORN_INVITE_CODE", "invite-123"}, {"ANTHROPIC_API_KEY", ""},
               {"OPENAI_API_KEY", ""}};
        book = (dir / "study.pdf").string();
        studybook::write(book);
        Json cfg = DEFAULT_CONFIG();
        cfg["provider"] = "hosted";
        cfg["hosted_server"] = server.url();
        save_config(cfg);
    }
    void TearDown() override {
        unsetenv("ANKIVORN_HOME");
        fs::remove_all(dir);
    }

    Result vorn(const std::vector<std::string>& args) { return Program(args, env, dir).wait(); }
    std::vector<std::string> gen(std::vector<std::string> more) {
        std::vector<std::string> args{"gen", book};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // The journal lines of today's runs.
    std::vector<Json> journal_lines() {
        std::vector<Json> out;
        std::error_code ec;
        for (fs::directory_iterator it(home / "sessions" / today() / "page_runs", ec), end; !ec && it != end; ++it) {
            if (it->path().extension() != ".jsonl") continue;
            std::ifstream in(it->path());
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) out.push_back(Json::parse(line));
        }
        return out;
    }

    // How many filed cards cite each page.
    std::map<int, int> cards_per_page() {
        std::map<int, int> n;
        for (const Card& c : Session().load()) ++n[static_cast<int>(c.source.page_index.value_or(0))];
        return n;
    }

    StubServer server;
    fs::path dir, home;
    std::string book;
    std::map<std::string, std::string> env;
};

TEST_F(GenPages, FilesCardsThatNameTheirOwnPagesAndChapters) {
    server.respond(studybook::cards_for);
    Session().set_pinned_tags({"Pinned::Tag"});
    Result r = vorn(gen({"--pages", "3-8", "--save", "--hint", "anatomy"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("saved 6 card(s) to " + Session().dir().string()), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[pages] 3 allowance units used, 40 left"), std::string::npos) << r.err;
    // The text form names each card's page, label and breadcrumb.
    EXPECT_NE(r.out.find("  page 4 (p. 2) \u00b7 Heart - 1.1 Valves - Mitral valve\n  Page 4 holds {{c1::a fact}}."),
              std::string::npos)
        << r.out;
    const std::vector<Card> cards = Session().load();
    ASSERT_EQ(cards.size(), 6u);
    for (const Card& c : cards) {
        const int p = static_cast<int>(c.source.page_index.value_or(0));
        SCOPED_TRACE("page " + std::to_string(p));
        EXPECT_EQ(c.source.document, "study.pdf");
        EXPECT_EQ(c.source.page_label, studybook::label(p));
        EXPECT_EQ(c.source.breadcrumb, studybook::section(p) + " - " + studybook::heading(p));
        EXPECT_EQ(c.text, "Page " + std::to_string(p) + " holds {{c1::a fact}}.");
        EXPECT_EQ(c.extra, "From the page.");
        EXPECT_EQ(c.tags.front(), "Pinned::Tag");
        EXPECT_EQ(c.hint, "anatomy");
    }
    // What the service was told: the material of whole sections, each page marked.
    std::vector<std::vector<int>> sent;
    for (const Recorded& req : server.requests()) sent.push_back(studybook::marked_pages(req));
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::vector<int>>{{3, 4, 5}, {6, 7}, {8}}));
    const Json first = Json::parse(server.requests().front().body);
    EXPECT_EQ(first["hint"], "anatomy");
    EXPECT_EQ(first["source"]["document"], "study.pdf");
    EXPECT_EQ(first["kind"], "capture");
}

TEST_F(GenPages, LabelsAndChaptersChooseTheSamePages) {
    struct Case {
        std::vector<std::string> args;
        std::vector<int> pages;
    } cases[] = {
        {{"--pages", "3-5,9"}, {3, 4, 5, 9}},
        {{"--labels", "ii-2"}, {2, 3, 4}},
        {{"--labels", "I, 5"}, {1, 7}},
        {{"--chapter", "Heart"}, {3, 4, 5, 6, 7}},
        {{"--chapter", "2.2 Alveoli"}, {10, 11, 12}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--dry-run");
        args.push_back("--json");
        Result r = vorn(gen(args));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Json::parse(r.out)["pages"].get<std::vector<int>>(), c.pages) << c.args[1];
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GenPages, TheDryRunCountsWhatIsThenSent) {
    server.respond(studybook::cards_for);
    Result dry = vorn(gen({"--pages", "1-12", "--dry-run", "--json"}));
    ASSERT_EQ(dry.status, 0) << dry.err;
    const Json plan = Json::parse(dry.out);
    EXPECT_EQ(plan["blank_pages"], Json::array({12}));
    EXPECT_EQ(plan["units"], plan["requests"]);
    EXPECT_TRUE(server.requests().empty());

    Result text = vorn(gen({"--pages", "1-12", "--dry-run"}));
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("study.pdf: pages 1-12 (p. i-ii, 1-10), 4 requests\n  1. pages 1-2 (p. i-ii)  "),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  left out, nothing on them: page 12\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("4 allowance units on the hosted service (one per request)"), std::string::npos);

    Result run = vorn(gen({"--pages", "1-12", "--json"}));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), plan["batches"].size());
    for (const Json& batch : plan["batches"]) {
        auto sent = std::find_if(requests.begin(), requests.end(), [&](const Recorded& r) {
            return studybook::marked_pages(r) == batch["pages"].get<std::vector<int>>();
        });
        ASSERT_NE(sent, requests.end()) << batch.dump();
        const Json body = Json::parse(sent->body);
        EXPECT_EQ(batch["chars"].get<size_t>(), uni::length(body["text"].get<std::string>()));
        EXPECT_EQ(batch["images"].get<int>(), body.contains("image_b64") ? 1 : 0);
    }
    // One JSON object per request, each card with its source.
    size_t objects = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line); ++objects) {
        const Json j = Json::parse(line);
        for (const Json& c : j["cards"])
            EXPECT_EQ(c["source"]["page_label"], studybook::label(c["source"]["page_index"].get<int>()));
    }
    EXPECT_EQ(objects, requests.size());
}

TEST_F(GenPages, BadRangesAreRefusedWithWhatTheBookHas) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string words;
    } cases[] = {
        {{"--pages", "0-3"}, 1, "vorn: IndexError: the book has 12 pages: --pages takes numbers from 1 to 12, not 0"},
        {{"--pages", "10-14"}, 1, "not 14"},
        {{"--pages", "5-3"}, 1, "vorn: ValueError: the range 5-3 runs backwards: write 3-5"},
        {{"--labels", "xx"}, 1, "vorn: LookupError: no page of the book is labelled 'xx' (its labels run i-ii, 1-10)"},
        {{"--chapter", "Kidney"}, 1, "no chapter of the book is titled 'Kidney' (its chapters: '1. Heart', '2. Lungs')"},
        {{"--pages", "3", "--text", "x"}, 2, "--text cannot be given with a page range"},
        {{"--pages", "3", "--page", "7"}, 2, "--page cannot be given with a page range"},
        {{"--pages", "3", "--labels", "1"}, 2, "excludes"},
        {{"--pages", "3", "--parallel", "0"}, 2, "--parallel"},
    };
    for (const Case& c : cases) {
        Result r = vorn(gen(c.args));
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    }
    Result missing = vorn({"gen", (dir / "nope.pdf").string(), "--pages", "1"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("FileNotFoundError: no such PDF file: "), std::string::npos) << missing.err;
    Result whole = vorn({"gen", book});
    EXPECT_EQ(whole.status, 1);
    EXPECT_NE(whole.err.find("vorn: ValueError: study.pdf is a PDF: choose its pages with --pages, --labels or --chapter"),
              std::string::npos)
        << whole.err;
    Result alone = vorn({"gen", "--dry-run", "--text", "x"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("--dry-run, --yes, --restart and --parallel go with --pages, --labels or --chapter"),
              std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GenPages, AKilledRunIsContinuedAndFilesEveryPageOnce) {
    // The first request is answered; later ones are held, and the run is killed while they wait.
    HeldService service(server, 3);
    Program first(gen({"--pages", "1-11", "--save"}), env, dir);
    ASSERT_TRUE(service.wait_for_requests(3));  // pages 1-2 answered, two more in flight
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    auto done_lines = [&] {
        size_t n = 0;
        for (const Json& j : journal_lines()) n += j.contains("done") ? 1 : 0;
        return n;
    };
    while (done_lines() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(done_lines(), 1u);
    first.signal(SIGKILL);
    Result killed = first.wait();
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(cards_per_page(), (std::map<int, int>{{1, 1}, {2, 1}}));
    service.release();

    const size_t before = server.requests().size();
    Result again = vorn(gen({"--pages", "1-11", "--save"}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("[pages] continuing the run of " + today() + ": pages 1-2 done already (2 cards); "
                             "sending pages 3-11"),
              std::string::npos)
        << again.err;
    std::map<int, int> once;
    for (int p = 1; p <= 11; ++p) once[p] = 1;
    EXPECT_EQ(cards_per_page(), once);
    // Only the pages not done were asked for again.
    const auto requests = server.requests();
    for (size_t i = before; i < requests.size(); ++i) EXPECT_GE(studybook::marked_pages(requests[i]).front(), 3);

    // A third run has nothing left to do.
    Result third = vorn(gen({"--pages", "1-11", "--save"}));
    EXPECT_EQ(third.status, 0);
    EXPECT_NE(third.err.find("every page of pages 1-11 is done already (11 cards"), std::string::npos) << third.err;
    EXPECT_EQ(cards_per_page(), once);
    // --restart does them all again.
    Result restart = vorn(gen({"--pages", "1-2", "--restart"}));
    EXPECT_EQ(restart.status, 0) << restart.err;
    EXPECT_NE(restart.out.find("Page 2 holds"), std::string::npos);
}

TEST_F(GenPages, CtrlCStopsBetweenRequestsAndTheRunContinuesLater) {
    HeldService service(server, 3);
    Program run(gen({"--pages", "1-11", "--save", "--parallel", "1"}), env, dir);
    ASSERT_TRUE(service.wait_for_requests(2));  // the second request is being held
    run.signal(SIGINT);
    service.release();
    Result r = run.wait();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("stopping after the requests in flight"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vorn: pages 6-11 not done (stopped); run the same command again to continue with them"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(cards_per_page().size(), 5u);  // pages 1-5: the request in flight was finished

    Result rest = vorn(gen({"--pages", "1-11", "--save", "--parallel", "1"}));
    EXPECT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(cards_per_page().size(), 11u);
}

TEST_F(GenPages, ALongRangeIsSentOnlyWhenTheLearnerAgrees) {
    server.respond(studybook::cards_for);
    // A book of 24 short pages.
    std::vector<testpdf::Page> pages(24);
    for (int i = 0; i < 24; ++i)
        pages[i].texts.push_back({72, 100, "Times-Roman", 11, "Page " + std::to_string(i + 1) +
                                                                  " says something a learner wants to remember."});
    const std::string longer = (dir / "long.pdf").string();
    testpdf::write_pdf(longer, pages);

    Result refused = vorn({"gen", longer, "--pages", "1-24"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("24 pages would be sent in 1 request: add --yes to send them without asking"),
              std::string::npos)
        << refused.err;

    {
        Program asked({"gen", longer, "--pages", "1-24"}, env, dir, true);
        ASSERT_TRUE(asked.read_until("Send 1 request for 24 pages? [y/N] "));
        asked.type("n\n");
        Result r = asked.wait();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("long.pdf: pages 1-24, 1 request"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(server.requests().empty());
    {
        Program asked({"gen", longer, "--pages", "1-24"}, env, dir, true);
        ASSERT_TRUE(asked.read_until("[y/N] "));
        asked.type("y\n");
        Result r = asked.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        // The progress line on the terminal.
        EXPECT_NE(r.err.find("[pages] 0 of 24 pages done, 0 requests, 0 cards"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("[pages] 24 of 24 pages done, 1 request, 24 cards"), std::string::npos) << r.err;
    }
    EXPECT_EQ(server.requests().size(), 1u);
    Result yes = vorn({"gen", longer, "--pages", "1-24", "--yes", "--restart"});
    EXPECT_EQ(yes.status, 0) << yes.err;
}

}  // namespace
