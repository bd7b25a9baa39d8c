// The capture and occlusion flows end to end below the windows: real session folders, real
// generation requests over HTTP to a stand-in hosted service on 127.0.0.1, real PNG captures and
// PDFs, real worker threads posting to a main loop that the test runs. The host records what the
// flows ask of the windows and the desktop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "app/logic/capture_flow.hpp"
#include "app/logic/review_logic.hpp"
#include "app/logic/texts.hpp"
#include "support/gray_images.hpp"
#include "support/scoped_env.hpp"
#include "support/stub_server.hpp"
#include "support/study_book.hpp"
#include "support/temp_home.hpp"
#include "support/test_pdf.hpp"
#include "vorn/ai/hosted.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"
#include "vorn/tags/tagtree.hpp"

using namespace tavrin;
using vorn::Json;
namespace fs = std::filesystem;
using vorn::test::Recorded;
using vorn::test::Reply;

namespace {

// One panel_call as TestHost recorded it. The arguments stay a vector of JSON values, so a test
// can compare the whole argument list of a call or pick out a single one.
struct Call {
    std::string fn;
    std::vector<Json> args;
};

// The application's side as the flows see it: a main loop run by the test, a capture window that
// records its calls, and desktop answers the test sets.
class TestHost : public FlowHost {
public:
    // The empty release wakes a worker still waiting in capture_region; without it the join would
    // block forever. After settle() has run, threads_ is empty and the loop does nothing. Calls
    // still queued at this point are dropped, not run.
    ~TestHost() override {
        release_region(std::nullopt);
        for (auto& t : threads_) t.join();
    }

    // Showing and hiding set the flag that panel_visible() answers with, so what the flow did to
    // the window decides what it is told next. Tests also write the flag directly to act as a
    // window that opened or closed by itself.
    void panel_show(const Json& init) override {
        shows.push_back(init);
        visible = true;
    }
    void panel_call(const std::string& fn, const std::vector<Json>& args) override { calls.push_back({fn, args}); }
    void panel_hide() override {
        ++hides;
        visible = false;
    }
    bool panel_visible() const override { return visible; }
    void refresh_title() override { ++titles; }
    void flash(const std::string& text) override { flashes.push_back(text); }
    void notify(const std::string& title, const std::string& subtitle, const std::string& message) override {
        notices.push_back(title + "|" + subtitle + "|" + message);
    }
    void refresh_remaining(std::optional<std::int64_t> count) override { remaining.push_back(count); }

    // Called from worker threads. The function is only queued here and runs later on the test's
    // own thread, inside run_until, so the recordings it makes need no lock.
    void post(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(m_);
        queue_.push_back(std::move(fn));
        cv_.notify_all();
    }
    // threads_ is not covered by m_, so workers must be started from the test's thread, which is
    // also where posted functions run. The handle is kept because settle() or the destructor has
    // to join it.
    void start_worker(std::function<void()> fn) override {
        ++workers;
        threads_.emplace_back(std::move(fn));
    }

    std::optional<fs::path> capture_region() override {
        ++region_calls;
        std::unique_lock<std::mutex> lock(m_);
        // Blocks the worker until release_region answers. The flag is kept rather than just
        // signalled, so a release that comes before the worker gets here is not lost. Clearing it
        // afterwards makes the next selection wait for a release of its own.
        cv_.wait(lock, [&] { return region_ready_; });
        region_ready_ = false;
        return region_result_;
    }
    // Ends the learner's selection with this image (or an abandoned one).
    void release_region(std::optional<fs::path> image) {
        std::lock_guard<std::mutex> lock(m_);
        region_result_ = std::move(image);
        region_ready_ = true;
        // The same condition variable serves the waiting worker and run_until, with different
        // predicates. Waking just one waiter could pick the wrong one and leave the other asleep.
        cv_.notify_all();
    }
    std::optional<fs::path> clipboard_image() override { return clipboard; }
    // With context_fails set this throws instead of answering, which lets a test check that a
    // failed desktop query still ends in a capture with an empty source.
    vorn::SourceRef capture_context() override {
        if (context_fails) throw vorn::Error("OSError", "no display");
        return context;
    }
    // Answers for the program named in viewer and gives nothing for other names, so a context from
    // another program never gets a PDF. viewer_pdf itself may be empty: a viewer that does not
    // tell which file it shows.
    std::optional<std::string> pdf_document(const std::string& app) override {
        if (app == viewer) return viewer_pdf;
        return std::nullopt;
    }
    std::vector<std::string> pdf_candidates(const std::string& app) override {
        if (app == viewer) return viewer_candidates;
        return {};
    }
    const Json& config() const override { return cfg; }
    void pages_status(const std::string& text) override { pages_statuses.push_back(text); }

    // Runs posted calls until `done` holds; fails the test after 60 s.
    bool run_until(const std::function<bool()>& done) {
        // One deadline covers the whole call, not each posted function, so a steady stream of
        // posts cannot stretch the wait beyond it; a function already running is not interrupted.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The condition is tested before each posted function. If it holds at the start nothing
        // runs, and functions queued behind the one that fulfilled it stay there for a later
        // run_until or settle.
        while (!done()) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(m_);
                if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
                // The function is moved out and the lock released before it runs. It may itself
                // post or call something that takes m_, and that mutex is not recursive, so
                // running it under the lock would deadlock.
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
        }
        return true;
    }
    // Waits for every worker started so far and runs what they posted.
    void settle() {
        // Joining first guarantees that whatever the workers post is already queued when the loop
        // below drains it. A worker still waiting for a region would hang here, so a test must
        // release its selection beforehand.
        for (auto& t : threads_) t.join();
        // A joined thread cannot be joined again, and the destructor walks the same vector.
        // Workers started by the drained calls are added afresh and remain for the next join.
        threads_.clear();
        // run_until evaluates this condition without holding m_, which is why the lambda can take
        // the lock itself.
        run_until([&] {
            std::lock_guard<std::mutex> lock(m_);
            return queue_.empty();
        });
    }
    size_t count(const std::string& fn) const {
        return std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.fn == fn; });
    }
    // Searches from the newest call back and gives null if the function was never called. The
    // pointer leads into calls, so a further panel_call may invalidate it; copy what is needed
    // before driving the flow on.
    const Call* last(const std::string& fn) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->fn == fn) return &*it;
        return nullptr;
    }

    Json cfg;
    std::vector<Json> shows;
    std::vector<Call> calls;
    int hides = 0, titles = 0;
    bool visible = false;
    std::vector<std::string> flashes, notices, pages_statuses;
    std::vector<std::optional<std::int64_t>> remaining;
    // This counter is atomic because capture_region raises it on a worker thread while the test
    // reads it from its own.
    std::atomic<int> region_calls{0};
    std::atomic<int> workers{0};
    std::optional<fs::path> clipboard;
    vorn::SourceRef context;
    bool context_fails = false;
    std::string viewer = "Evince";
    std::optional<std::string> viewer_pdf;
    std::vector<std::string> viewer_candidates;

private:
    // Covers queue_, region_ready_ and region_result_, which both workers and the test touch. The
    // public recordings above are outside it and are meant for the test's thread.
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool region_ready_ = false;
    std::optional<fs::path> region_result_;
};

// Builds a service answer with n cloze cards numbered from 0: generation(2) gives the texts "Card
// {{c1::0}}" and "Card {{c1::1}}". With n = 0 the answer is well formed but has no card, which the
// revision test uses as a failure.
Json generation(int n, Json figures = Json::array()) {
    Json cards = Json::array();
    for (int i = 0; i < n; ++i)
        cards.push_back({{"kind", "cloze"}, {"section_title", "Heart"}, {"text", "Card {{c1::" + std::to_string(i) + "}}"},
                         {"answer", ""}, {"extra", ""}, {"tags", {"Cardio"}}, {"confidence", 0.9}, {"rationale", ""}});
    return {{"cards", cards}, {"source_summary", "A heart"}, {"hint_addressed", true}, {"figures", figures}};
}

// The base of the capture tests: a temporary home, an invite code in the environment, a local
// service whose answers the test sets, and a CaptureFlow driven through TestHost. The helpers
// start an action and run the main loop until its result has reached the window.
class Flow : public ::testing::Test {
protected:
    // The home and the invite code are in place before the flow is built, so nothing it reads or
    // writes can come from the real user's home. The configuration starts from the defaults and is
    // then pointed at the local server.
    void SetUp() override {
        home_ = std::make_unique<vorn::test::TempHome>("tavrin-flow-", "home");
        code_ = std::make_unique<vorn::test::ScopedEnv>("VORN_INVITE_CODE", "invite-1");
        host.cfg = vorn::DEFAULT_CONFIG();
        host.cfg["provider"] = "hosted";
        host.cfg["hosted_server"] = server.url();
        server.respond([this](const Recorded& r) { return answer(r); });
        flow = std::make_unique<CaptureFlow>(host);
    }
    void TearDown() override {
        // Workers and the functions they post still use the flow, so they must finish before it is
        // destroyed. The environment and the home go last, since that late work may still read
        // them.
        host.settle();
        flow.reset();
        code_.reset();
        home_.reset();
    }

    // Chooses the reply by state first and path second: a set error_ answers whatever is asked
    // with 401. The two kinds of success report different allowances, 40 for labels and 41 for
    // generations, so a test can tell which reply reached the host.
    Reply answer(const Recorded& r) {
        std::lock_guard<std::mutex> lock(m_);
        if (!error_.empty()) return {401, Json{{"detail", error_}}.dump()};
        // This reply carries no units, unlike the one below. The occlusion test expects the window
        // to be told 1 in that case.
        if (r.path == "/v1/labels") return {200, Json{{"labels", labels_}, {"remaining", 40}}.dump()};
        return {200, Json{{"generation", generation_}, {"remaining", 41}, {"units", 2}}.dump()};
    }
    void set_generation(Json g) {
        std::lock_guard<std::mutex> lock(m_);
        generation_ = std::move(g);
    }
    // Parses the newest request, so at least one must have arrived: back() on an empty list is
    // undefined. Call it after the wait for the result, when the request is sure to be recorded.
    Json last_body() { return Json::parse(server.requests().back().body); }

    // Tests compare paths to see which image the flow holds, so two captures in one test need
    // different names. The same name would overwrite the first file.
    fs::path png(const std::string& name = "capture.png", int w = 400, int h = 200) {
        vorn::GrayImage g(w, h);
        vorn::testing::fill_rect(g, 40, 40, 200, 120, 30);
        fs::path p = home_->dir() / name;
        vorn::testing::write_png(g, p);
        return p;
    }

    // A region capture of `image`, shown in the window.
    void region_capture(const fs::path& image) {
        // Earlier captures of the same test have left entries in shows, so the wait is for one
        // more than now. The helper must not be used while a review is on screen: begin_capture is
        // then refused, no show follows and the wait runs into its timeout.
        size_t shows = host.shows.size();
        flow->begin_capture();
        host.release_region(image);
        ASSERT_TRUE(host.run_until([&] { return host.shows.size() > shows; }));
    }
    void generate(Json msg = Json{{"action", "generate"}}) {
        // Either outcome ends the wait, so a failed request shows up at once and not after a
        // minute. The caller must then check which of the two came. The count is taken before the
        // message because a refusal can be reported during the call itself.
        size_t before = host.count("setCards") + host.count("error");
        flow->on_panel_message(msg);
        ASSERT_TRUE(host.run_until([&] { return host.count("setCards") + host.count("error") > before; }));
    }

    // Declared before flow, which is built on it, so that it is destroyed after it even if
    // TearDown did not get that far.
    TestHost host;
    vorn::test::StubServer server;
    std::unique_ptr<CaptureFlow> flow;
    // answer() reads the three reply fields below under this lock while it serves a request.
    std::mutex m_;
    Json generation_ = generation(2);
    Json labels_;
    std::string error_;
    std::unique_ptr<vorn::test::TempHome> home_;
    std::unique_ptr<vorn::test::ScopedEnv> code_;
};

// ---- Guards --------------------------------------------------------------------------------------

TEST_F(Flow, RegionShortcutWhileSelectingDoesNothingAndAbandoningClearsBusy) {
    // The first call starts a worker that stays in the selection until the test releases it. The
    // two further calls come while the flow is busy and must start neither a worker nor a second
    // selection, hence the counts of 1 below.
    flow->begin_capture();
    EXPECT_TRUE(flow->busy());
    flow->begin_capture();  // still selecting
    flow->begin_capture();
    host.release_region(std::nullopt);  // abandoned
    ASSERT_TRUE(host.run_until([&] { return !flow->busy(); }));
    EXPECT_EQ(host.region_calls, 1);
    EXPECT_EQ(host.workers, 1);
    EXPECT_TRUE(host.shows.empty());

    fs::path image = png();
    region_capture(image);
    EXPECT_EQ(host.region_calls, 2);
    EXPECT_FALSE(flow->busy());
    EXPECT_EQ(flow->image(), image);
    // rfind with position 0 can match only at the start, so the result 0 means the string begins
    // with this prefix. The image reaches the window inside the message and not as a file path.
    EXPECT_EQ(host.shows.back()["thumb"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
    EXPECT_EQ(host.shows.back()["status"], "");
}

TEST_F(Flow, ReviewOnScreenRefusesRegionAndTextCapturesUntilCancel) {
    fs::path image = png();
    region_capture(image);
    generate();
    ASSERT_EQ(host.count("setCards"), 1u);
    EXPECT_TRUE(flow->reviewing());

    // The baseline for the rest of the test: each later step that opens a capture must add exactly
    // one show to it, and the refused ones none.
    size_t shows = host.shows.size();
    flow->begin_capture();
    flow->begin_text();
    // Both refused entries report to the window, so two status calls are expected with the same
    // text. The capture under review stays the current image.
    EXPECT_EQ(host.count("status"), 2u);
    EXPECT_EQ(host.last("status")->args, std::vector<Json>{std::string(REVIEW_OPEN)});
    EXPECT_EQ(host.shows.size(), shows);
    EXPECT_FALSE(flow->busy());
    EXPECT_EQ(flow->image(), image);

    // the clipboard entry has no guard: it replaces the window's content, reviewing stays set
    fs::path clip = png("clip.png");
    host.clipboard = clip;
    flow->begin_clipboard();
    EXPECT_EQ(host.shows.size(), shows + 1);
    EXPECT_EQ(flow->image(), clip);
    EXPECT_TRUE(flow->reviewing());

    flow->on_panel_message(Json{{"action", "cancel"}});
    EXPECT_FALSE(flow->reviewing());
    EXPECT_FALSE(host.visible);
    EXPECT_EQ(flow->image(), clip);  // cancel keeps the capture
    flow->begin_text();
    EXPECT_EQ(host.shows.size(), shows + 2);
    EXPECT_FALSE(flow->image());

    // a review that is not on screen blocks nothing
    generate(Json{{"action", "generate"}, {"text", "Material"}});
    // Takes the window away without telling the flow, so its review is still set. The guard needs
    // both a review and a visible window, so this text capture goes through and gives the third
    // additional show.
    host.visible = false;
    flow->begin_text();
    EXPECT_EQ(host.shows.size(), shows + 3);
}

TEST_F(Flow, NoClipboardImageOnlyNotifies) {
    flow->begin_clipboard();
    EXPECT_EQ(host.notices, std::vector<std::string>{"No image on the clipboard||"});
    EXPECT_TRUE(host.shows.empty());
}

// ---- Text-only captures and generation ---------------------------------------------------------------

TEST_F(Flow, TextOnlyCaptureWithBlankMaterialAsksNothing) {
    host.context_fails = true;  // a failing context query gives an empty source
    flow->begin_text();
    ASSERT_EQ(host.shows.size(), 1u);
    EXPECT_EQ(host.shows[0]["thumb"], "");
    EXPECT_EQ(host.shows[0]["status"], std::string(TEXT_ONLY_STATUS));
    EXPECT_EQ(host.shows[0]["ctx"], "");

    // The material is white space only and counts as none. The trimmed hint is remembered although
    // the request is refused, while the depth named here does not change the stored preference.
    flow->on_panel_message(Json{{"action", "generate"}, {"hint", " h "}, {"text", " \n\t "}, {"depth", "exhaustive"}});
    EXPECT_EQ(host.last("error")->args, std::vector<Json>{std::string(NEED_MATERIAL)});
    // No worker and no request: the check is made on the main thread before any work is started.
    EXPECT_EQ(host.workers, 0);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(flow->last_hint(), "h");
    EXPECT_EQ(vorn::Session().prefs()["depth"], "standard");
}

// Follows one request from the message to the service and back. White space around the text is
// dropped, an empty mode becomes "textbook", the source of the capture goes along, and a text-only
// capture sends no image.
TEST_F(Flow, GenerateSendsTheRequestAndDeliversCards) {
    vorn::SourceRef ctx;
    ctx.app = "Firefox";
    ctx.document = "Cardiology notes";
    host.context = ctx;
    flow->begin_text();
    EXPECT_EQ(host.shows[0]["ctx"], "Firefox \u00B7 Cardiology notes");
    generate(Json{{"action", "generate"}, {"hint", "valves"}, {"text", " The mitral valve. "}, {"mode", ""},
                  {"depth", "exhaustive"}});
    Json body = last_body();
    EXPECT_EQ(body["depth"], "exhaustive");
    EXPECT_EQ(body["mode"], "textbook");
    EXPECT_EQ(body["kind"], "capture");
    EXPECT_EQ(body["hint"], "valves");
    EXPECT_EQ(body["text"], "The mitral valve.");
    EXPECT_EQ(body["source"]["document"], "Cardiology notes");
    EXPECT_FALSE(body.contains("image_b64"));
    // The depth in the message holds for that request alone. The request went out as "exhaustive",
    // yet the stored preference still reads "standard".
    EXPECT_EQ(vorn::Session().prefs()["depth"], "standard");
    EXPECT_EQ(flow->last_text(), "The mitral valve.");

    const Json& payload = host.last("setCards")->args.at(0);
    EXPECT_EQ(payload["cards"].size(), 2u);
    EXPECT_EQ(payload["remaining"], 41);
    EXPECT_EQ(payload["units"], 2);
    EXPECT_TRUE(payload["latency"].is_number());
    EXPECT_EQ(payload["figures"], Json::array());
    // No tag tree has been saved in this test's home, so there is nothing to suggest and the key
    // is absent. The figures test below saves one and reads the key.
    EXPECT_FALSE(payload["cards"][0].contains("framework_tags"));
    EXPECT_EQ(host.remaining, (std::vector<std::optional<std::int64_t>>{41}));

    // a revision request for all cards
    generate(Json{{"action", "generate"}, {"note", "make it basic"}, {"text", "The mitral valve."}});
    // A note turns the request into a revision of the whole set: it is sent as the hint behind a
    // fixed prefix, and the kind changes from "capture" to "regenerate".
    EXPECT_EQ(last_body()["hint"], "Revision request: make it basic");
    EXPECT_EQ(last_body()["kind"], "regenerate");
}

TEST_F(Flow, FiguresAreOfferedAndAttachedFromAnImageCapture) {
    vorn::tagtree::save({"Cardio::Valves::Mitral", "Cardio::Valves::Aortic", "Renal::AKI"}, "test");
    // Boxes are left, top, right and bottom as fractions of the image. On the 400 x 200 capture
    // the first covers 160 x 80 pixels, from (40, 40) to (200, 120). The second covers 2 x 1
    // pixels, too little for a crop. for_cards counts from 0, so the first figure belongs to the
    // second card.
    Json figures = {{{"label", "Valve"}, {"box", {0.1, 0.2, 0.5, 0.6}}, {"for_cards", {1}}},
                    {{"label", "tiny"}, {"box", {0.1, 0.1, 0.105, 0.105}}, {"for_cards", Json::array()}}};
    set_generation(generation(2, figures));
    fs::path image = png();
    region_capture(image);
    generate(Json{{"action", "generate"}, {"hint", "valves"}});
    EXPECT_TRUE(last_body().contains("image_b64"));
    const Json& payload = host.last("setCards")->args.at(0);
    ASSERT_EQ(payload["figures"].size(), 1u);  // the tiny box gives no crop
    EXPECT_EQ(payload["figures"][0]["id"], "f0");
    EXPECT_EQ(payload["figures"][0]["label"], "Valve");
    EXPECT_EQ(payload["figures"][0]["for_cards"], Json::array({1}));
    EXPECT_EQ(payload["figures"][0]["thumb"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
    EXPECT_LE(payload["cards"][0]["framework_tags"].size(), 4u);
    ASSERT_EQ(flow->figs().size(), 1u);

    // The message needs its own copy, since the window sends back edited cards. Each idx gives the
    // card's place in the original set, which lets the figure's for_cards value of 1 find its card
    // after the learner has dropped or changed others.
    Json cards = payload["cards"];
    cards[0]["idx"] = 0;
    cards[1]["idx"] = 1;
    // The figure comes back as an id alone, so the picture that is filed has to be the crop the
    // flow kept in figs().
    flow->on_panel_message(Json{{"action", "accept"}, {"cards", cards}, {"tags", {"Cardio"}}, {"figures", {{{"id", "f0"}}}}});
    auto stored = vorn::Session().load();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(stored[0].media.empty());
    // for_cards was 1, so the second card has the figure and the first has none. Both still refer
    // to the same source image.
    EXPECT_EQ(stored[1].media.size(), 1u);
    EXPECT_EQ(stored[0].hint, "valves");
    EXPECT_EQ(stored[0].source.image, stored[1].source.image);
    EXPECT_EQ(host.flashes, std::vector<std::string>{"\u2713 2 saved"});
    EXPECT_EQ(host.notices, std::vector<std::string>{"2 cards saved||"});
    EXPECT_FALSE(flow->reviewing());
    EXPECT_EQ(host.hides, 1);
    EXPECT_EQ(host.titles, 1);
}

TEST_F(Flow, AcceptCountsAndFailures) {
    flow->begin_text();
    generate(Json{{"action", "generate"}, {"text", "Material"}});
    Json one = host.last("setCards")->args.at(0)["cards"][0];
    flow->on_panel_message(Json{{"action", "accept"}, {"cards", {one}}});
    EXPECT_EQ(host.flashes.back(), "\u2713 1 saved");
    EXPECT_EQ(host.notices.back(), "1 card saved||");

    // Accepting an empty list is no error: nothing is filed, but the review ends and the window is
    // hidden as usual. The count also picks the wording, "1 card" against "0 cards".
    flow->on_panel_message(Json{{"action", "accept"}, {"cards", Json::array()}});
    EXPECT_EQ(host.flashes.back(), "\u2713 0 saved");
    EXPECT_EQ(host.notices.back(), "0 cards saved||");
    EXPECT_EQ(host.hides, 2);

    // a failing card: the error reaches the window, which stays open and in review
    generate(Json{{"action", "generate"}, {"text", "Material"}});
    // The accepts above have hidden the window, and delivering new cards does not show it again.
    // It is set visible by hand so that the check below can tell that a failed accept leaves it
    // open.
    host.visible = true;
    Json bad = one;
    bad["kind"] = "flashy";
    flow->on_panel_message(Json{{"action", "accept"}, {"cards", {one, bad}}});
    ASSERT_NE(host.last("error"), nullptr);
    EXPECT_EQ(host.last("error")->args[0].get<std::string>().rfind("ValidationError: ", 0), 0u);
    EXPECT_TRUE(host.visible);
    EXPECT_TRUE(flow->reviewing());
    // One card came from the first accept, none from the empty one and one from the failing one.
    // Cards are filed in order and those before the bad card are not taken back.
    EXPECT_EQ(vorn::Session().load().size(), 2u);  // the first card of that accept was filed
}

TEST_F(Flow, FailuresShowFriendlyTextsAndKeepTheReview) {
    flow->begin_text();
    generate(Json{{"action", "generate"}, {"text", "Material"}});
    EXPECT_TRUE(flow->reviewing());
    error_ = "Invite code not recognized";
    // The second request fails with 401. Its text goes to the error line, while the cards already
    // delivered stay under review: setCards is still counted once at the end.
    generate(Json{{"action", "generate"}, {"text", "Material"}});
    EXPECT_EQ(host.last("error")->args[0],
              "Invite code not recognized. Open the Setup guide (\u25CE menu) and paste the code Tamsel gave you.");
    EXPECT_TRUE(flow->reviewing());
    EXPECT_EQ(host.count("setCards"), 1u);
}

TEST_F(Flow, UnreachableServiceGivesTheConnectionText) {
    // The flow was built in SetUp with the stub server's address, so this works because the
    // configuration is taken from the host when a request is made and not kept from the start.
    host.cfg["hosted_server"] = "http://127.0.0.1:" + std::to_string(vorn::test::closed_port());
    flow->begin_text();
    generate(Json{{"action", "generate"}, {"text", "Material"}});
    // the hosted client's own text for an unreachable server is a hosted failure, shown unchanged
    EXPECT_EQ(host.last("error")->args[0], std::string(vorn::HOSTED_UNREACHABLE));
}

// ---- Revising one card -------------------------------------------------------------------------------

TEST_F(Flow, ReviseReplacesOneCardOrReportsItsFailure) {
    flow->begin_text();
    generate(Json{{"action", "generate"}, {"text", "Material"}});
    set_generation(generation(1));
    Json card = {{"kind", "basic"}, {"text", "Old"}};
    // Only two cards, 0 and 1, were delivered, so index 2 is outside that set. It is handed back
    // with the replacement as it came; the window alone relates it to a card. It is given as 2.0
    // because a JSON number from a page may arrive as a floating-point value.
    flow->on_panel_message(Json{{"action", "revise_card"}, {"index", 2.0}, {"note", "shorter"}, {"card", card}});
    ASSERT_TRUE(host.run_until([&] { return host.count("replaceCard") == 1; }));
    EXPECT_EQ(host.last("replaceCard")->args[0], 2);
    // The service answers with a whole generation. Its first card becomes the replacement and the
    // rest of the answer is not passed on.
    EXPECT_EQ(host.last("replaceCard")->args[1]["text"], "Card {{c1::0}}");
    Json body = last_body();
    EXPECT_EQ(body["kind"], "revise_card");
    EXPECT_EQ(body["depth"], "core");
    EXPECT_EQ(body["text"], "Material");  // the last material of a text-only capture
    EXPECT_NE(body["hint"].get<std::string>().find("\nInstruction: shorter"), std::string::npos);
    // The one entry comes from the first generation. The reply to the revision also carried an
    // allowance, but it is not forwarded.
    EXPECT_EQ(host.remaining.size(), 1u);  // a revision leaves the allowance line alone

    // An answer without a card is a failure of this one card: it is reported through reviseFailed
    // with the index, so the window can release that card and keep the others.
    set_generation(generation(0));
    flow->on_panel_message(Json{{"action", "revise_card"}, {"index", 1}, {"card", card}});
    ASSERT_TRUE(host.run_until([&] { return host.count("reviseFailed") == 1; }));
    EXPECT_EQ(host.last("reviseFailed")->args, (std::vector<Json>{1, "RuntimeError: no replacement card returned"}));
}

// ---- Context and PDF placement -----------------------------------------------------------------------

TEST_F(Flow, AViewerPageGetsItsLabelAndBreadcrumb) {
    fs::path pdf = home_->dir() / "Anatomy.pdf";
    std::vector<testpdf::Page> pages(25);
    for (int i = 0; i < 25; ++i)
        pages[i].texts.push_back({72, 100, "Times-Roman", 11, "Page body " + std::to_string(i + 1)});
    // Labels are roman from the first page and start again at 1, in decimal, from the fifth (start
    // index 4, counted from 0). The outline puts "Mediastinum" at page 20 below "Thorax" at page
    // 1.
    testpdf::write_pdf(pdf, pages, {{1, "Thorax", 1}, {2, "Mediastinum", 20}}, {{0, "r", "", 1}, {4, "D", "", 1}});
    host.viewer_pdf = pdf.string();
    vorn::SourceRef ctx;
    ctx.app = "Evince";
    ctx.document = "Anatomy.pdf";
    ctx.page_index = 21;
    host.context = ctx;
    vorn::SourceRef got = flow->_context();
    // page_index counts from 1. Page 21 has index 20, which is 16 past the start of the decimal
    // labels at index 4, so its label is 1 + 16 = 17. It also lies after page 20, so both outline
    // titles apply. Page 3 is before the decimal part and gives "iii".
    EXPECT_EQ(got.page_label, "17");
    EXPECT_EQ(got.breadcrumb.rfind("Thorax - Mediastinum", 0), 0u) << got.breadcrumb;

    ctx.app = "Firefox";  // not a PDF viewer: never placed in a PDF
    host.context = ctx;
    got = flow->_context();
    EXPECT_EQ(got.page_label, std::nullopt);
    EXPECT_EQ(got.breadcrumb, "");

    ctx.app = "Evince";
    ctx.page_index = 3;
    host.context = ctx;
    EXPECT_EQ(flow->_context().page_label, "iii");
}

// A viewer holding several PDFs without telling which it shows: a capture names one of them only
// once its text is found there, and never a guess.
TEST_F(Flow, AnUnconfirmedPdfIsNamedOnlyWhereTheCaptureIsFound) {
    const std::vector<std::string> sentences = {
        "The coronary arteries run in the grooves of the heart.",
        "The left main stem divides into two large branches.",
        "Blood reaches the septum through the perforating arteries.",
    };
    auto book = [&](const std::string& name, bool with_text) {
        fs::path pdf = home_->dir() / name;
        std::vector<testpdf::Page> pages(9);
        // Both books carry the same filler on all nine pages, so they differ in nothing but the
        // sentences on one page of the second. A match can therefore come from those sentences
        // alone.
        for (int i = 0; i < 9; ++i) pages[i].texts.push_back({72, 100, "Times-Roman", 11, "Other matter " + std::to_string(i)});
        if (with_text)
            for (size_t i = 0; i < sentences.size(); ++i)
                pages[6].texts.push_back({60, 160.0 + 40.0 * i, "Times-Roman", 14, sentences[i]});
        // Labels count from 101, so the page at index 6 is labelled 107. That differs from both
        // its index and its page number, 7, and mixing up any of the three would show.
        testpdf::write_pdf(pdf, pages, {}, {{0, "D", "", 101}});
        return pdf;
    };
    const fs::path wrong = book("Wrong.pdf", false), right = book("Right.pdf", true);
    const fs::path image = home_->dir() / "page7.png";
    // The page is given here by its index, 6, while the flow reports page_index 7 for it, counted
    // from 1. The picture holds the sentences large enough for text recognition to read.
    testpdf::render_png(right, 6, 1600, image);
    vorn::SourceRef ctx;
    ctx.app = "Evince";
    ctx.document = "Untitled";
    host.context = ctx;

    // viewer_pdf stays unset, so the viewer names no document and the flow has to search the
    // candidates. The wrong book comes first, so taking the first candidate would fail the test.
    host.viewer_candidates = {wrong.string(), right.string()};
    region_capture(image);
    vorn::SourceRef placed = flow->source();
    EXPECT_EQ(placed.document, "Right.pdf");
    EXPECT_EQ(placed.page_index, 7);
    EXPECT_EQ(placed.page_label, "107");

    host.viewer_candidates = {wrong.string()};
    flow->on_panel_message(Json{{"action", "cancel"}});
    region_capture(image);
    // With the right book gone the text is found nowhere. The source keeps the document name the
    // window gave and gets no page or label, even though one candidate is left.
    vorn::SourceRef unsure = flow->source();
    EXPECT_EQ(unsure.document, "Untitled");
    EXPECT_FALSE(unsure.page_index);
    EXPECT_FALSE(unsure.page_label);
}

// ---- Image occlusion -------------------------------------------------------------------------------------

TEST_F(Flow, OcclusionNeedsAnImage) {
    flow->begin_text();
    flow->on_panel_message(Json{{"action", "io_generate"}});
    EXPECT_EQ(host.last("error")->args[0], std::string(OCCLUSION_NEEDS_IMAGE));
    EXPECT_EQ(host.workers, 0);
}

TEST_F(Flow, OcclusionPassAndAccept) {
    vorn::GrayImage g(600, 300);
    // The same word at two places: text alone cannot tell the labels apart, so each mask has to be
    // placed by its own box.
    auto a = vorn::testing::draw_text(g, "LAD", "DejaVu Sans 20", 80, 60);
    auto b = vorn::testing::draw_text(g, "LAD", "DejaVu Sans 20", 400, 200);
    fs::path image = home_->dir() / "figure.png";
    vorn::testing::write_png(g, image);
    // Turns the drawn pixel box into the fractions of width and height that the service would send
    // for the 600 x 300 image.
    auto box = [](const vorn::PixelBox& p) {
        return Json::array({p.x0 / 600.0, p.y0 / 300.0, p.x1 / 600.0, p.y1 / 300.0});
    };
    labels_ = {{"labels", {{{"text", "LAD"}, {"box", box(a)}}, {{"text", "LAD"}, {"box", box(b)}}}},
               {"header", "Coronaries"}, {"back_extra", "Left anterior descending"}, {"tags", {"Cardio"}}};
    region_capture(image);
    flow->on_panel_message(Json{{"action", "io_generate"}, {"hint", " labels "}});
    // The sum also ends the wait on an error, and the assertion after it then prints the error's
    // text instead of timing out.
    ASSERT_TRUE(host.run_until([&] { return host.count("setMasks") + host.count("error") == 1; }));
    ASSERT_EQ(host.count("setMasks"), 1u) << host.last("error")->args[0];
    EXPECT_EQ(server.requests().back().path, "/v1/labels");
    const Json& payload = host.last("setMasks")->args[0];
    std::vector<std::string> keys;
    for (auto& [k, v] : payload.items()) keys.push_back(k);
    // The keys are compared as a list, so their order counts as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"thumb", "masks", "header", "extra", "tags", "latency", "remaining", "units"}));
    ASSERT_EQ(payload["masks"].size(), 2u);
    // Equal labels are not merged: each mask starts in its own group, counted from 1. Joining them
    // is left to the learner, as further down.
    EXPECT_EQ(payload["masks"][0]["group"], 1);
    EXPECT_EQ(payload["masks"][1]["group"], 2);
    EXPECT_EQ(payload["masks"][0]["label"], "LAD");
    // Positions are fractions, so 0.03 allows 18 pixels on a width of 600. The placed mask need
    // not match the drawn box exactly.
    EXPECT_NEAR(payload["masks"][0]["left"].get<double>(), a.x0 / 600.0, 0.03);
    EXPECT_GT(payload["masks"][0]["width"].get<double>(), 0.0);
    EXPECT_EQ(payload["header"], "Coronaries");
    EXPECT_EQ(payload["remaining"], 40);
    EXPECT_EQ(payload["units"], 1);
    EXPECT_TRUE(flow->reviewing());
    EXPECT_EQ(host.remaining, (std::vector<std::optional<std::int64_t>>{40}));

    // the learner puts both in one group
    Json masks = payload["masks"];
    masks[1]["group"] = 1;
    // A mark that belongs to the window. It travels back with the masks and must be stripped
    // before the card is stored, which the last line of the test checks.
    masks[1]["selected"] = true;
    flow->on_panel_message(Json{{"action", "io_accept"}, {"masks", masks}, {"header", ""}, {"tags", payload["tags"]}});
    // One card is made for each group, so the two masks in group 1 are saved as one card.
    EXPECT_EQ(host.flashes.back(), "\u2713 1 saved");
    EXPECT_TRUE(host.notices.empty());
    EXPECT_FALSE(flow->reviewing());
    auto cards = vorn::Session().load();
    ASSERT_EQ(cards.size(), 1u);
    // The message sent an empty header, which replaces the suggested "Coronaries" and leads to
    // this default title.
    EXPECT_EQ(cards[0].section_title, "Image occlusion");
    EXPECT_FALSE(cards[0].to_object()["masks"][1].contains("selected"));
}

TEST_F(Flow, OcclusionOnAHugeFigureIsPlacedOnAScaledCopyAndABadMaskIsRefused) {
    // A 20000 x 20000 figure: white, one large dark label. The pass recognises and places on a copy
    // of the size the model is shown (max_image_px), so it neither decodes the figure whole nor
    // runs the recognizer on 400 million pixels.
    const int side = 20000;
    vips::VImage ink = vips::VImage::text("LAD", vips::VImage::option()->set("font", "DejaVu Sans 700")->set("dpi", 72));
    const int x = 6000, y = 9000;
    // A black image plus 255 is white. Cast back to 8 bits, it has one byte per pixel.
    vips::VImage page = vips::VImage::black(side, side).linear(1.0, 255.0).cast(VIPS_FORMAT_UCHAR);
    // Rendered text is bright where there is ink. 255 minus that value gives dark letters on
    // white, with the soft edges kept.
    page = page.insert(ink.linear(-1.0, 255.0).cast(VIPS_FORMAT_UCHAR), x, y);
    const fs::path image = home_->dir() / "huge.png";
    // libvips works out the picture piece by piece while it is written, so the test need not hold
    // it whole in memory. The low compression level saves time at this size.
    page.pngsave(image.c_str(), vips::VImage::option()->set("compression", 1));
    // The expected place as fractions: 6000 / 20000 = 0.3 from the left and 9000 / 20000 = 0.45
    // from the top. The tolerance of 0.01 below is 200 pixels of the full figure, which leaves
    // room for rounding on the scaled copy.
    const double l = double(x) / side, t = double(y) / side;
    const double w = double(ink.width()) / side, h = double(ink.height()) / side;
    labels_ = {{"labels", {{{"text", "LAD"}, {"box", {l, t, l + w, t + h}}}}}, {"header", "Coronaries"},
               {"back_extra", ""}, {"tags", Json::array()}};
    region_capture(image);
    flow->on_panel_message(Json{{"action", "io_generate"}});
    ASSERT_TRUE(host.run_until([&] { return host.count("setMasks") + host.count("error") == 1; }));
    ASSERT_EQ(host.count("setMasks"), 1u) << host.last("error")->args[0];
    Json masks = host.last("setMasks")->args[0]["masks"];
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_NEAR(masks[0]["left"].get<double>(), l, 0.01);
    EXPECT_NEAR(masks[0]["top"].get<double>(), t, 0.01);

    // A mask moved outside the image is refused as the command line refuses it: nothing is filed.
    masks.push_back(Json{{"label", "gone"}, {"left", 1.2}, {"top", 0.5}, {"width", 0.1}, {"height", 0.1}, {"group", 2}});
    // The added mask starts at 1.2 of the width, beyond the right edge at 1.0. The message counts
    // masks from 1, so it is mask 2.
    flow->on_panel_message(Json{{"action", "io_accept"}, {"masks", masks}, {"header", ""}, {"tags", Json::array()}});
    ASSERT_NE(host.last("error"), nullptr);
    EXPECT_NE(host.last("error")->args[0].get<std::string>().find("mask 2: mask lies wholly outside the image"),
              std::string::npos)
        << host.last("error")->args[0];
    // The masks are checked before anything is stored, so the good first mask is not filed by
    // itself. This differs from the ordinary accept, where the cards before a bad one remain.
    EXPECT_TRUE(vorn::Session().load().empty());

    // Without it the card is filed with the placed mask.
    masks.erase(masks.size() - 1);
    flow->on_panel_message(Json{{"action", "io_accept"}, {"masks", masks}, {"header", ""}, {"tags", Json::array()}});
    auto cards = vorn::Session().load();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].masks.size(), 1u);
}

// The provider is set to one that the occlusion pass cannot use. The image is still captured as
// usual; the request for masks then ends in an error and no review is opened.
TEST_F(Flow, OcclusionWithTheOpenAiProviderShowsItsFallbackText) {
    host.cfg["provider"] = "openai";
    region_capture(png());
    flow->on_panel_message(Json{{"action", "io_generate"}});
    ASSERT_TRUE(host.run_until([&] { return host.count("error") == 1; }));
    EXPECT_EQ(host.last("error")->args[0], "RuntimeError: Image occlusion needs the Tavrin server or an Anthropic key.");
    EXPECT_FALSE(flow->reviewing());
}

// ---- Cards for pages -------------------------------------------------------------------------------

class Pages : public Flow {
protected:
    // The base SetUp has to run first, because it creates the home in which the book is written.
    // The handler set here then replaces the base one: cards are made from the pages named in the
    // request, and a set error_ is answered with 402 instead of 401.
    void SetUp() override {
        Flow::SetUp();
        book_ = home_->dir() / "book.pdf";
        studybook::write(book_);
        server.respond([this](const Recorded& r) {
            std::lock_guard<std::mutex> lock(m_);
            if (!error_.empty()) return Reply{402, Json{{"detail", error_}}.dump()};
            return studybook::cards_for(r);
        });
    }
    // A text-only capture while the viewer shows `page` of the book.
    void open_at(int page, std::optional<std::string> pdf) {
        // Starts from an empty source so that nothing from an earlier capture is left in it. The
        // page counts from 1, and a pdf of nullopt stands for a viewer whose file is not known.
        host.context = vorn::SourceRef{};
        host.context.app = "Evince";
        host.context.document = "book.pdf";
        host.context.page_index = page;
        host.viewer_pdf = std::move(pdf);
        flow->begin_text();
    }
    // Sends "pages_run" and runs the main loop until the run has finished; its last progress.
    Json run(Json msg) {
        msg["action"] = "pages_run";
        // An earlier run of the same test has left its own final progress behind. Without this
        // count the wait would be over at once, and the old result would be returned.
        size_t before = host.count("pagesProgress");
        flow->on_panel_message(msg);
        // A run is over when new progress has come, the runner is idle and the last state is not
        // an interim one. "done", "failed" and "confirm" all end the wait. It is an EXPECT because
        // a gtest ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(host.run_until([&] {
            const Call* last = host.last("pagesProgress");
            return host.count("pagesProgress") > before && !flow->page_ranges().running() && last &&
                   last->args[0]["state"] != "preparing" && last->args[0]["state"] != "running";
        }));
        return host.last("pagesProgress")->args[0];
    }
    size_t generate_requests() const {
        size_t n = 0;
        // The comparison adds 1 or 0. Counting by path keeps requests of other kinds out of the
        // number.
        for (const auto& r : server.requests()) n += r.path == "/v1/generate";
        return n;
    }
    fs::path book_;
};

TEST_F(Pages, TheOfferNeedsAPdfWhoseFileIsKnownAndCarriesThePageShown) {
    fs::path text_file = home_->dir() / "notes.pdf";  // named like a PDF, but not one
    vorn::write_file_atomic(text_file, "not a PDF");
    struct Case {
        const char* what;
        int page;
        std::optional<std::string> pdf;
        Json offer;
    };
    // A nullptr here becomes JSON null, which is how the window is told that there is no offer.
    // The labels show how the book is numbered: its second page is "ii" and its third is "1", so
    // from there a label is the page number minus 2.
    const std::vector<Case> cases = {
        {"the book at its third page", 3, book_.string(),
         Json{{"document", "book.pdf"}, {"page", 3}, {"label", "1"}, {"unfinished", Json::array()}}},
        {"front matter with a roman label", 2, book_.string(),
         Json{{"document", "book.pdf"}, {"page", 2}, {"label", "ii"}, {"unfinished", Json::array()}}},
        {"no file known for the viewer", 3, std::nullopt, nullptr},
        {"a file that is no PDF", 1, text_file.string(), nullptr},
        {"a missing file", 3, (home_->dir() / "gone.pdf").string(), nullptr},
        {"a page past the book's end", 40, book_.string(), nullptr},
    };
    for (const Case& c : cases) {
        open_at(c.page, c.pdf);
        EXPECT_EQ(host.shows.back()["pages_offer"], c.offer) << c.what;
        flow->on_panel_message(Json{{"action", "cancel"}});
    }
    // A window of another program: no offer, and a run asked for anyway is refused.
    host.context = vorn::SourceRef{};
    host.context.app = "Firefox";
    flow->begin_text();
    EXPECT_TRUE(host.shows.back()["pages_offer"].is_null());
    // The window would not send this without an offer, but the flow does not rely on that. It
    // refuses with an error and sends no request.
    flow->on_panel_message(Json{{"action", "pages_run"}, {"range", "3"}});
    ASSERT_NE(host.last("error"), nullptr);
    EXPECT_EQ(host.last("error")->args[0], std::string("ValueError: ") + PAGES_NO_PDF);
    EXPECT_EQ(generate_requests(), 0u);
}

TEST_F(Pages, ARunFilesEachCardWithItsPageForReviewAndAnotherRunOfTheSameRangeSendsNothing) {
    open_at(3, book_.string());
    // Pages 3 to 7 are labelled 1 to 5. They go out in two requests, 3-5 and 6-7, and the service
    // returns one card for each page, so pages, cards and requests have different totals where it
    // matters: 5, 5 and 2.
    const Json last = run(Json{{"range", "3-7"}, {"by", "pages"}, {"mode", "textbook"}, {"depth", "standard"}});
    EXPECT_EQ(last["state"], "done") << last;
    EXPECT_EQ(last["range"], "pages 3-7 (p. 1-5)");
    EXPECT_EQ(last["pages_total"], 5);
    EXPECT_EQ(last["pages_done"], 5);
    EXPECT_EQ(last["cards"], 5);
    EXPECT_EQ(last["requests_done"], last["requests_total"]);
    EXPECT_EQ(last["line"], "5 of 5 pages done \u00B7 2 of 2 requests \u00B7 5 cards");

    // The window saw the pages count up, and so did the status item, which is cleared at the end.
    size_t running = 0, before = 0;
    // The number of finished pages may stay the same between two reports but must never drop, so
    // each report is compared with the one before it.
    for (const Call& c : host.calls) {
        if (c.fn != "pagesProgress" || c.args[0]["state"] != "running") continue;
        EXPECT_GE(c.args[0]["pages_done"].get<size_t>(), before);
        before = c.args[0]["pages_done"].get<size_t>();
        ++running;
    }
    EXPECT_GE(running, 3u);  // the start and each of the two requests
    ASSERT_FALSE(host.pages_statuses.empty());
    for (const char* shown : {"pages 0/5", "pages 5/5"})
        EXPECT_NE(std::find(host.pages_statuses.begin(), host.pages_statuses.end(), shown), host.pages_statuses.end()) << shown;
    EXPECT_EQ(host.pages_statuses.back(), "");

    // Every card names its own page, label, chapter and heading, and waits for review.
    std::vector<vorn::Card> cards = vorn::Session().load();
    ASSERT_EQ(cards.size(), 5u);
    std::set<std::int64_t> pages;
    for (const vorn::Card& c : cards) {
        // An ASSERT, because the next line dereferences the optional. The card's text repeats its
        // page number, so the following checks prove that text, label and breadcrumb all belong to
        // the same page.
        ASSERT_TRUE(c.source.page_index);
        const int p = static_cast<int>(*c.source.page_index);
        pages.insert(p);
        EXPECT_EQ(c.text, "Page " + std::to_string(p) + " holds {{c1::a fact}}.");
        EXPECT_EQ(c.source.document, "book.pdf");
        EXPECT_EQ(c.source.page_label, studybook::label(p));
        EXPECT_EQ(c.source.breadcrumb, studybook::section(p) + " - " + studybook::heading(p));
        EXPECT_TRUE(c.awaiting_review);
        EXPECT_FALSE(c.accepted);
    }
    EXPECT_EQ(pages, (std::set<std::int64_t>{3, 4, 5, 6, 7}));
    EXPECT_NE(host.notices.back().find("5 cards for review"), std::string::npos) << host.notices.back();
    // The allowance line follows what the service reported.
    ASSERT_FALSE(host.remaining.empty());
    EXPECT_EQ(host.remaining.back(), 40);

    // The same range again: the journal has every page; nothing is sent or filed twice.
    const size_t sent = generate_requests();
    // Nothing but the range is given this time, and the run still matches the earlier one, so the
    // missing choices fall back to the values named there. The 5 cards in its result are those of
    // the earlier run; the count of stored cards does not grow.
    const Json again = run(Json{{"range", "3-7"}});
    EXPECT_EQ(again["state"], "done");
    EXPECT_EQ(again["cards"], 5);
    EXPECT_EQ(again["continued"], "Every page was done by an earlier run (5 cards)");
    EXPECT_EQ(generate_requests(), sent);
    EXPECT_EQ(vorn::Session().load().size(), 5u);

    // A wider range continues with the new pages only.
    const Json wider = run(Json{{"range", "1-2"}, {"by", "pages"}});
    EXPECT_EQ(wider["state"], "done");
    // The five cards from before and one for each of the pages 1 and 2.
    EXPECT_EQ(vorn::Session().load().size(), 7u);
}

TEST_F(Pages, ARunThatStoppedIsOfferedNextTimeAndContinuesWithItsMissingPagesOnly) {
    // The service fails the requests that carry page 6: pages 3-5 are filed, 6-7 are not.
    server.respond([](const Recorded& r) {
        // The handler looks up which pages the request carries, so the result does not depend on
        // the order in which requests arrive: the one with pages 3-5 succeeds and the one with 6-7
        // fails.
        const std::vector<int> marked = studybook::marked_pages(r);
        if (std::find(marked.begin(), marked.end(), 6) != marked.end())
            return Reply{402, Json{{"detail", "Your allowance is used up for this month."}}.dump()};
        return studybook::cards_for(r);
    });
    open_at(3, book_.string());
    EXPECT_EQ(host.shows.back()["pages_offer"]["unfinished"], Json::array());
    const Json stopped = run(Json{{"range", "3-7"}, {"depth", "standard"}, {"hint", "mechanisms"}});
    EXPECT_EQ(stopped["state"], "failed") << stopped;
    EXPECT_EQ(vorn::Session().load().size(), 3u);

    // The next capture from the book (as after quitting and starting again) offers to continue it
    // as it was asked for.
    server.respond([](const Recorded& r) { return studybook::cards_for(r); });
    flow->on_panel_message(Json{{"action", "cancel"}});
    // Workers and queued calls of the old flow must be finished before the next line destroys it.
    host.settle();
    // A new flow remembers nothing, so the unfinished range it offers can only come from what the
    // first one stored.
    flow = std::make_unique<CaptureFlow>(host);
    // Page 9 is outside the stopped range. The offer is bound to the book and not to the page
    // shown.
    open_at(9, book_.string());
    const Json left = host.shows.back()["pages_offer"]["unfinished"];
    ASSERT_EQ(left.size(), 1u) << left;
    // Three of the five pages are done. The mode was not given in the stopped run, so the one
    // listed here is the default; depth and hint are those it was asked with.
    EXPECT_EQ(left[0], (Json{{"range", "3-7"}, {"done", 3}, {"total", 5}, {"mode", "textbook"}, {"depth", "standard"}, {"hint", "mechanisms"}}));

    const size_t sent = generate_requests();
    // The entry can be sent back as the request itself. Its range is in page numbers, so only "by"
    // has to be added.
    Json again = left[0];
    again["by"] = "pages";
    const Json done = run(again);
    EXPECT_EQ(done["state"], "done") << done;
    EXPECT_EQ(done["continued"], "Continuing an earlier run: pages 3-5 done already (3 cards)");
    EXPECT_EQ(generate_requests(), sent + 1);
    std::set<std::int64_t> pages;
    // insert() reports false for a value already present, so this also fails if a page was filed
    // twice across the two runs.
    for (const vorn::Card& c : vorn::Session().load()) EXPECT_TRUE(pages.insert(*c.source.page_index).second);
    EXPECT_EQ(pages, (std::set<std::int64_t>{3, 4, 5, 6, 7}));
    // Finished, it is offered no more.
    open_at(9, book_.string());
    EXPECT_EQ(host.shows.back()["pages_offer"]["unfinished"], Json::array());
}

TEST_F(Pages, PrintedLabelsChooseThePagesToo) {
    open_at(3, book_.string());
    // The same digits mean other pages by label: the labels 4 and 5 are on pages 6 and 7, since
    // two roman pages come first.
    const Json last = run(Json{{"range", "4-5"}, {"by", "labels"}});
    EXPECT_EQ(last["state"], "done") << last;
    EXPECT_EQ(last["range"], "pages 6-7 (p. 4-5)");
    std::set<std::int64_t> pages;
    for (const vorn::Card& c : vorn::Session().load()) pages.insert(*c.source.page_index);
    EXPECT_EQ(pages, (std::set<std::int64_t>{6, 7}));
}

TEST_F(Pages, FailuresAreToldPlainlyAndNothingIsFiled) {
    open_at(3, book_.string());
    // A range the book does not have, or not a range at all: told before anything is sent.
    struct Case {
        Json msg;
        const char* told;
    };
    // In order: a range that starts inside the book but ends beyond its 12 pages, a label that no
    // page has, and a word where page numbers are expected.
    const std::vector<Case> cases = {
        {Json{{"range", "10-40"}}, "The book has 12 pages: type numbers from 1 to 12, not 40"},
        {Json{{"range", "xx"}, {"by", "labels"}}, "xx"},
        {Json{{"range", "three"}}, "Type page numbers such as 12-18, 21, not 'three'"},
    };
    for (const Case& c : cases) {
        // These faults are found once the run has started, so they come as progress with the state
        // "failed". The text has neither an error type in front nor a command-line option in it.
        const Json last = run(c.msg);
        EXPECT_EQ(last["state"], "failed") << c.msg;
        EXPECT_NE(last["error"].get<std::string>().find(c.told), std::string::npos) << last["error"];
        EXPECT_EQ(last["error"].get<std::string>().find("Error:"), std::string::npos) << last["error"];
        EXPECT_EQ(last["error"].get<std::string>().find("--"), std::string::npos) << last["error"];
    }
    EXPECT_EQ(generate_requests(), 0u);

    // An empty range or the occlusion mode is refused at once.
    flow->on_panel_message(Json{{"action", "pages_run"}, {"range", "  "}});
    // This refusal comes on the error line with its type in front, and no run is started. The
    // message is therefore sent directly: run() would wait for progress that never comes.
    EXPECT_EQ(host.last("error")->args[0], std::string("ValueError: ") + PAGES_NEED_RANGE);
    flow->on_panel_message(Json{{"action", "pages_run"}, {"range", "3"}, {"mode", "image_occlusion"}});
    EXPECT_EQ(host.last("error")->args[0], std::string("ValueError: ") + PAGES_NO_OCCLUSION);

    // The service refuses (the allowance is spent): its own words, with the pages it concerns.
    {
        std::lock_guard<std::mutex> lock(m_);
        error_ = "Your allowance is used up for this month.";
    }
    const Json last = run(Json{{"range", "3-5"}});
    EXPECT_EQ(last["state"], "failed");
    // The words of the service are kept and the pages of the failed request are put in front, so
    // the learner knows which part is missing.
    EXPECT_EQ(last["error"], "Pages 3-5: Your allowance is used up for this month.");
    EXPECT_TRUE(vorn::Session().load().empty());
    EXPECT_EQ(host.pages_statuses.back(), "");
    EXPECT_NE(host.notices.back().find("Cards for pages stopped"), std::string::npos);

    // The service is back: the same range is sent again and filed once.
    {
        std::lock_guard<std::mutex> lock(m_);
        error_.clear();
    }
    // Failed pages are not recorded as done, so the same range is sent again in full and its three
    // cards are filed for the first time.
    EXPECT_EQ(run(Json{{"range", "3-5"}})["state"], "done");
    EXPECT_EQ(vorn::Session().load().size(), 3u);
}

TEST_F(Pages, ALongRangeShowsItsCostBeforeAnythingIsSent) {
    // The study book has 12 pages; a range above the limit needs a longer book.
    fs::path big = home_->dir() / "big.pdf";
    // Eight lines on each of 24 pages give every page real material to send, and the length takes
    // the range past the point where the flow asks first.
    std::vector<testpdf::Page> pages(24);
    for (size_t i = 0; i < pages.size(); ++i)
        for (int line = 0; line < 8; ++line)
            pages[i].texts.push_back(testpdf::Text{72, 100.0 + 20 * line, "Times-Roman", 11,
                                                   "Page " + std::to_string(i + 1) + " tells of heart valves and vessels, line " +
                                                       std::to_string(line + 1) + "."});
    testpdf::write_pdf(big, pages);
    open_at(1, big.string());
    // The run ends in "confirm": the estimate is shown, no request has gone out and no count is
    // left in the status item. The same range has to be sent again with "confirmed" to start it.
    const Json ask = run(Json{{"range", "1-24"}});
    EXPECT_EQ(ask["state"], "confirm") << ask;
    EXPECT_NE(ask["estimate"].get<std::string>().find("24 pages in "), std::string::npos) << ask["estimate"];
    EXPECT_NE(ask["estimate"].get<std::string>().find("of your allowance"), std::string::npos) << ask["estimate"];
    EXPECT_EQ(generate_requests(), 0u);
    EXPECT_TRUE(host.pages_statuses.empty() || host.pages_statuses.back().empty());
    const Json sent = run(Json{{"range", "1-24"}, {"confirmed", true}});
    EXPECT_EQ(sent["state"], "done") << sent;
    EXPECT_EQ(generate_requests(), sent["requests_total"].get<size_t>());
}

TEST_F(Pages, TodaysCardsAcceptOrLeaveOutASectionTogether) {
    open_at(3, book_.string());
    ASSERT_EQ(run(Json{{"range", "3-7"}})["state"], "done");
    // A card accepted from an ordinary capture stays as it is whatever is decided for the sections.
    vorn::Card own;
    // This card is not waiting for review. Its id is added to both decisions below to prove that a
    // section's decision leaves it alone.
    own.id = "own-card";
    own.text = "Own {{c1::card}}";
    vorn::Session().add(own);

    // The review logic reports into this list of its own, apart from host.calls, so calls.back()
    // is its latest message.
    std::vector<Call> calls;
    int changed = 0;
    ReviewLogic review([] { return vorn::Session(); }, [](bool) { return std::string(); },
                       PageCalls{[&](const std::string& fn, std::vector<Json> args) { calls.push_back({fn, args}); }, [] {}},
                       {}, [&] { ++changed; });
    review.open();
    ASSERT_EQ(calls.back().fn, "init");
    // Copied, because later messages add to calls and could move the entry this would refer to.
    const Json sections = calls.back().args[0]["sections"];
    ASSERT_EQ(sections.size(), 2u) << sections;
    EXPECT_EQ(sections[0]["section"], studybook::section(3) + " - " + studybook::heading(3));
    EXPECT_EQ(sections[0]["pages"], "pages 3-5 (p. 1-3)");
    EXPECT_EQ(sections[0]["ids"].size(), 3u);
    EXPECT_EQ(sections[1]["section"], studybook::section(6) + " - " + studybook::heading(6));
    EXPECT_EQ(sections[1]["pages"], "pages 6-7 (p. 4-5)");
    EXPECT_EQ(sections[0]["document"], "book.pdf");

    auto ids_of = [](const Json& section) {
        Json ids = section["ids"];
        ids.push_back("own-card");
        return ids;
    };
    // Four ids are sent but three cards are counted, as the card of the learner's own is not
    // waiting. The second section likewise counts 2 of its 3 ids.
    review.on_message(Json{{"action", "review_section"}, {"ids", ids_of(sections[0])}, {"accept", true}});
    EXPECT_EQ(calls.back().fn, "status");
    EXPECT_EQ(calls.back().args[0], "Accepted 3 cards");
    review.on_message(Json{{"action", "review_section"}, {"ids", ids_of(sections[1])}, {"accept", false}});
    EXPECT_EQ(calls.back().args[0], "Left out 2 cards");
    EXPECT_EQ(changed, 2);

    // The first section covers pages 3-5 and was accepted, and the second covers 6-7 and was left
    // out. The decision can therefore be read from the page number, and no card may still be
    // waiting in either case.
    for (const vorn::Card& c : vorn::Session().load()) {
        EXPECT_FALSE(c.awaiting_review) << c.id;
        if (c.id == "own-card") EXPECT_TRUE(c.accepted);
        else EXPECT_EQ(c.accepted, *c.source.page_index <= 5) << *c.source.page_index;
    }
    // Nothing waits any more.
    const Call* init = nullptr;
    // Keeps the newest "init", which was sent after the decisions. The first one, from open(),
    // still lists both sections.
    for (const Call& c : calls)
        if (c.fn == "init") init = &c;
    ASSERT_NE(init, nullptr);
    EXPECT_TRUE(init->args[0]["sections"].empty());
    // A decision sent twice changes nothing.
    review.on_message(Json{{"action", "review_section"}, {"ids", sections[1]["ids"]}, {"accept", true}});
    EXPECT_EQ(calls.back().args[0], "Accepted 0 cards");
}

}  // namespace
