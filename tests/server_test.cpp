// The card service `tavrin-server` as a real process on 127.0.0.1, with an in-process stand-in for
// the AI model behind it, on SQLite and on a private PostgreSQL cluster: every call and error of
// the protocol through the real client (the hosted client and `vorn gen`), codes kept as digests,
// the allowance held and given back, the limits, the access log and the metrics.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <vips/vips8>

#include "server/group_commit.hpp"
#include "server/invite_codes.hpp"
#include "server/limits.hpp"
#include "server/store.hpp"
#include "support/postgres_cluster.hpp"
#include "support/run_program.hpp"
#include "support/server_process.hpp"
#include "support/stub_server.hpp"
#include "vorn/ai/hosted.hpp"
#include "vorn/ai/prompts.hpp"
#include "vorn/base/crypto.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/json.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/settings/config.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using test::ProgramResult;
using test::ServerProcess;
using test::StubServer;

namespace {

const char* SLIM = R"({"cards": [{"kind": "basic", "section_title": "Renal", "text": "Commonest cause of AKI in hospital?",
  "answer": "Acute tubular necrosis", "extra": "", "tags": ["Nephro::AKI"], "confidence": 0.8}],
  "source_summary": "AKI causes.", "hint_addressed": true, "figures": []})";

const char* LABELS = R"({"labels": [{"text": "LAD", "box": [0.1, 0.1, 0.2, 0.15]}], "header": "Coronary arteries",
  "back_extra": "", "tags": ["Cardio::Anatomy"]})";

const std::string UPSTREAM_KEY = "sk-upstream-secret-4711";

// A chat-completions reply carrying `content` as the model's text.
std::string chat_reply(const std::string& content) {
    Json j = Json::object();
    j["choices"] = Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}});
    j["usage"] = {{"prompt_tokens", 11}, {"completion_tokens", 7}};
    j["model"] = "stub-model";
    return j.dump();
}

// A Messages API reply carrying `text` as the model's output.
std::string messages_reply(const std::string& text) {
    Json j = Json::object();
    j["content"] = Json::array({{{"type", "text"}, {"text", text}}});
    j["model"] = "claude-stub";
    j["stop_reason"] = "end_turn";
    j["usage"] = {{"input_tokens", 5}, {"output_tokens", 3}};
    return j.dump();
}

struct Reply {
    long status = 0;
    Json body;
    std::string retry_after;
};

Reply call(const std::string& url, const std::string& method, const std::string& code,
           const std::optional<std::string>& body = std::nullopt) {
    http::Request r;
    r.method = method;
    r.url = url;
    r.headers = {{"Content-Type", "application/json"}};
    if (!code.empty()) r.headers.emplace_back("Authorization", "Bearer " + code);
    if (body) r.body = *body;
    r.timeout_s = 30;
    http::Response res = http::send(r);
    Reply out{res.status, Json(), res.header("retry-after")};
    try {
        out.body = Json::parse(res.body);
    } catch (const std::exception&) {
        out.body = res.body;
    }
    return out;
}

// A model that holds every request for cards until released (its server's own questions are
// answered at once): what the service does while a call waits for the model.
class HeldModel {
public:
    explicit HeldModel(test::StubServer& upstream) {
        upstream.respond([this](const test::Recorded& r) {
            if (r.path == "/api/show") return test::Reply{404, R"({"error": "not found"})"};
            std::unique_lock lock(m_);
            arrived_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
            return test::Reply{200, chat_reply(SLIM)};
        });
    }
    ~HeldModel() { release(); }
    bool wait_for_a_call() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_; });
    }
    void release() {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool arrived_ = false, released_ = false;
};

std::string text_request(const std::string& text = "Acute kidney injury: causes", const std::string& hint = "") {
    Json b = Json::object();
    b["text"] = text;
    b["hint"] = hint;
    b["mode"] = "textbook";
    b["depth"] = "standard";
    b["tag_vocab"] = Json::array({"Nephro::AKI"});
    b["domain_notes"] = "";
    b["kind"] = "capture";
    b["source"] = {{"app", "Firefox"}, {"document", ""}, {"page_index", nullptr}, {"page_label", nullptr},
                   {"url", ""}, {"breadcrumb", ""}};
    return b.dump();
}

// The storage of one run of the suite: an SQLite file, or a new database in the shared cluster.
class ServerSuite : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        dir = make_private_temp_dir("vorn-server-test");
        if (GetParam() == "postgresql") {
            test::PostgresCluster* pg = test::PostgresCluster::shared();
            if (!pg) {
                std::fprintf(stderr,
                             "\n*** SKIPPING THE POSTGRESQL RUN OF THE CARD SERVICE SUITE: %s ***\n\n",
                             test::PostgresCluster::why_not().c_str());
                GTEST_SKIP() << "no PostgreSQL: " << test::PostgresCluster::why_not();
            }
            db = pg->new_database();
        } else {
            db = (dir / "codes.db").string();
        }
        upstream.reply(200, chat_reply(SLIM));
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& s : servers) std::fprintf(stderr, "--- tavrin-server's log:\n%s", s->err().c_str());
        servers.clear();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    ProgramResult admin(std::vector<std::string> args) {
        args.insert(args.begin(), "codes");
        args.push_back("--db");
        args.push_back(db);
        return test::run_program(test::server_program(), args, dir);
    }

    // A new code's text, as `codes add` printed it.
    std::string add_code(const std::string& name, int allowance) {
        ProgramResult r = admin({"add", "--name", name, "--allowance", std::to_string(allowance)});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string code = r.out;
        while (!code.empty() && code.back() == '\n') code.pop_back();
        return code;
    }

    Json code_row(const std::string& name) {
        ProgramResult r = admin({"list", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& row : Json::parse(r.out))
            if (row["name"] == name) return row;
        return Json();
    }

    ServerProcess& start(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {},
                         const std::string& provider = "openai") {
        std::vector<std::string> args{"--db", db, "--provider", provider, "--base-url",
                                      provider == "openai" ? upstream.url() + "/v1" : upstream.url(),
                                      "--instance", "test-" + std::to_string(servers.size())};
        args.insert(args.end(), extra.begin(), extra.end());
        env.emplace(provider == "openai" ? "OPENAI_API_KEY" : "ANTHROPIC_API_KEY", UPSTREAM_KEY);
        servers.push_back(std::make_unique<ServerProcess>(args, dir, env));
        EXPECT_TRUE(servers.back()->started());
        return *servers.back();
    }

    fs::path png(const std::string& name, int w = 40, int h = 30) {
        media::ensure_vips();
        fs::path p = dir / name;
        vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)).pngsave(p.c_str());
        return p;
    }

    fs::path dir;
    std::string db;
    StubServer upstream{32};
    std::vector<std::unique_ptr<ServerProcess>> servers;
};

TEST_P(ServerSuite, TheDesktopsClientGetsCardsAndItsAllowance) {
    const std::string code = add_code("Ana", 5);
    ASSERT_TRUE(code.starts_with("tvr_")) << code;
    ServerProcess& server = start();

    Json me_reply = me(server.url(), code);
    EXPECT_EQ(me_reply, Json::parse(R"({"name": "Ana", "allowance": 5, "remaining": 5})"));

    // A capture with an image and a page, as the desktop sends it.
    SourceRef src;
    src.app = "Evince";
    src.document = "Renal.pdf";
    src.page_index = 3;
    src.page_label = "iii";
    src.breadcrumb = "Kidney > AKI";
    HostedGeneration g = generate_hosted({.server = server.url() + "/",
                                          .code = code,
                                          .image = png("shot.png"),
                                          .hint = "  causes ",
                                          .text = "Acute kidney injury",
                                          .source = src,
                                          .depth = "core",
                                          .tag_vocab = {"Nephro::AKI", "Nephro::CKD"},
                                          .domain_notes = "second-year medicine"});
    ASSERT_EQ(g.generation.cards.size(), 1u);
    EXPECT_EQ(g.generation.cards[0].answer, "Acute tubular necrosis");
    EXPECT_EQ(g.generation.cards[0].rationale, "");
    EXPECT_EQ(g.remaining, 4);
    EXPECT_EQ(g.usage.dump(), R"({"in":11,"out":7,"model":"stub-model","units":1})");

    // The service composed the prompt as the desktop would and held the provider key itself.
    // At its start the service asked the model server whether the model reads images (this
    // stand-in does not say, so images go).
    ASSERT_EQ(upstream.requests().size(), 2u);
    EXPECT_EQ(upstream.requests()[0].path, "/api/show");
    const test::Recorded up = upstream.requests()[1];
    EXPECT_EQ(up.path, "/v1/chat/completions");
    EXPECT_EQ(up.header("Authorization"), "Bearer " + UPSTREAM_KEY);
    Json body = Json::parse(up.body);
    EXPECT_EQ(body["temperature"], 0.2);
    const std::string system = body["messages"][0]["content"];
    EXPECT_NE(system.find("Tag vocabulary (pick from these; hierarchical with ::):\nNephro::AKI\nNephro::CKD"),
              std::string::npos);
    const Json& parts = body["messages"][1]["content"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(parts[0]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_EQ(parts[1]["text"],
              "capture mode: textbook\ndepth: core\ncontext: application: Evince; document: Renal.pdf; page: iii; "
              "document section (use verbatim as section_title): Kidney > AKI\nfield notes: second-year medicine\n"
              "user hint: causes\ncaptured text:\nAcute kidney injury");

    // `vorn gen` with the hosted back end pointed at the service.
    const fs::path home = dir / "home";
    fs::create_directories(home);
    Json cfg = DEFAULT_CONFIG();
    cfg["provider"] = "hosted";
    cfg["hosted_server"] = server.url();
    write_file_atomic(home / "config.json", dump_config(cfg));
    ProgramResult gen = test::run_program(test::vorn_program(), {"gen", "--text", "Causes of AKI", "--json"}, dir,
                                          {{"ANKIVORN_HOME", home.string()}, {"VORN_INVITE_CODE", code}});
    ASSERT_EQ(gen.status, 0) << gen.err;
    Json printed = Json::parse(gen.out);
    EXPECT_EQ(printed["cards"][0]["answer"], "Acute tubular necrosis");
    EXPECT_EQ(printed["model"], "stub-model");
    EXPECT_EQ(me(server.url(), code)["remaining"], 3);

    // A code the service does not know reaches the learner with the words the desktop looks for.
    ProgramResult wrong = test::run_program(test::vorn_program(), {"gen", "--text", "Causes of AKI"}, dir,
                                            {{"ANKIVORN_HOME", home.string()}, {"VORN_INVITE_CODE", "tvr_nope"}});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("not recognized"), std::string::npos) << wrong.err;
    EXPECT_EQ(me(server.url(), code)["remaining"], 3);
}

TEST_P(ServerSuite, ErrorsAreAStatusAndADetail) {
    const std::string code = add_code("Ben", 1);
    const std::string revoked = add_code("Cy", 5);
    ASSERT_EQ(admin({"revoke", std::to_string(code_row("Cy")["id"].get<int>())}).status, 0);
    ServerProcess& server = start({"--max-body-mb", "0.05"});
    const std::string gen = server.url() + "/v1/generate";

    const std::string big(80 * 1024, 'x');
    Json mismatched = Json::parse(text_request());
    mismatched["image_b64"] = base64_encode("\x89PNG\r\n\x1a\n0000");
    mismatched["media_type"] = "image/jpeg";
    Json not_an_image = Json::parse(text_request());
    not_an_image["image_b64"] = base64_encode("hello");
    not_an_image["media_type"] = "image/png";
    Json bad_type = Json::parse(text_request());
    bad_type["tag_vocab"] = "Nephro";

    struct Case {
        const char* what;
        std::string method, url, code;
        std::optional<std::string> body;
        long status;
        std::string detail;  // a part of it
    };
    const std::vector<Case> cases = {
        {"no code", "GET", server.url() + "/v1/me", "", std::nullopt, 401, "not recognized"},
        {"unknown code", "POST", gen, "tvr_unknown", text_request(), 401, "not recognized"},
        {"revoked code", "GET", server.url() + "/v1/me", revoked, std::nullopt, 403, "withdrawn"},
        {"not JSON", "POST", gen, code, std::string("{cards"), 400, "not JSON"},
        {"not an object", "POST", gen, code, std::string("[1]"), 400, "must be a JSON object"},
        {"wrong type", "POST", gen, code, bad_type.dump(), 400, "\"tag_vocab\" must be a list of texts"},
        {"nothing to make cards from", "POST", gen, code, text_request("  \n"), 400, "need an image or text"},
        {"image of another type", "POST", gen, code, mismatched.dump(), 400, "image/png, but \"media_type\" says image/jpeg"},
        {"not an image", "POST", gen, code, not_an_image.dump(), 400, "not a PNG, JPEG, GIF or WebP"},
        {"labels without an image", "POST", server.url() + "/v1/labels", code, std::string("{}"), 400, "needs an image"},
        {"body too large", "POST", gen, code, text_request(big), 413, "too large"},
        {"no such call", "GET", server.url() + "/v1/cards", code, std::nullopt, 404, "has no /v1/cards"},
        {"a call by the wrong method", "GET", gen, code, std::nullopt, 404, "has no /v1/generate"},
    };
    for (const Case& c : cases) {
        Reply r = call(c.url, c.method, c.code, c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        ASSERT_TRUE(r.body.is_object() && r.body["detail"].is_string()) << c.what << ": " << r.body.dump();
        EXPECT_NE(r.body["detail"].get<std::string>().find(c.detail), std::string::npos)
            << c.what << ": " << r.body["detail"];
    }
    // A body sent in chunks, without its length ahead, is cut off at the same size.
    {
        httplib::Client client(server.url());
        size_t sent = 0;
        auto res = client.Post(
            "/v1/generate", httplib::Headers{{"Authorization", "Bearer " + code}},
            [&](size_t, httplib::DataSink& sink) {
                if (sent >= big.size()) {
                    sink.done();
                    return true;
                }
                sink.write(big.data() + sent, 8192);
                sent += 8192;
                return true;
            },
            "application/json");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 413);
        EXPECT_NE(res->body.find("too large"), std::string::npos) << res->body;

        // One that goes on past twice the size is not read to its end: the connection is closed.
        sent = 0;
        const size_t endless = 8 * big.size();
        auto cut = client.Post(
            "/v1/generate", httplib::Headers{{"Authorization", "Bearer " + code}},
            [&](size_t, httplib::DataSink& sink) {
                if (sent >= endless) {
                    sink.done();
                    return true;
                }
                sent += 8192;
                return sink.write(big.data(), 8192);
            },
            "application/json");
        EXPECT_FALSE(cut) << cut->status;
    }
    // None of them cost anything, nor reached the model.
    for (const auto& r : upstream.requests()) EXPECT_EQ(r.path, "/api/show");
    EXPECT_EQ(me(server.url(), code)["remaining"], 1);

    // The last capture, then the allowance is used up.
    EXPECT_EQ(call(gen, "POST", code, text_request()).body["remaining"], 0);
    Reply used_up = call(gen, "POST", code, text_request());
    EXPECT_EQ(used_up.status, 402);
    EXPECT_EQ(used_up.body["detail"], "This invite code has no captures left (all 1 used). Ask whoever gave it to you for more.");
    try {
        me(server.url(), "tvr_unknown");
        ADD_FAILURE() << "an unknown code was accepted";
    } catch (const HostedError& e) {
        EXPECT_NE(std::string(e.what()).find("not recognized"), std::string::npos) << e.what();
    }
}

// A connection that stays silent longer than the idle time-out is closed, but a call that waits
// that long for the model is not silence: its reply still comes, on the same kept connection.
TEST_P(ServerSuite, ACallThatOutlastsTheIdleTimeOutIsAnswered) {
    const std::string code = add_code("Eli", 5);
    upstream.respond([](const test::Recorded& r) {
        if (r.path == "/api/show") return test::Reply{404, R"({"error": "not found"})"};
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the model thinking
        return test::Reply{200, chat_reply(SLIM)};
    });
    ServerProcess& server = start({"--idle-timeout", "1"});
    httplib::Client client(server.url());
    client.set_keep_alive(true);
    client.set_read_timeout(30, 0);
    const httplib::Headers auth{{"Authorization", "Bearer " + code}};
    auto slow = client.Post("/v1/generate", auth, text_request(), "application/json");
    ASSERT_TRUE(slow) << httplib::to_string(slow.error());
    EXPECT_EQ(slow->status, 200) << slow->body;
    auto next = client.Get("/v1/me", auth);
    ASSERT_TRUE(next) << httplib::to_string(next.error());
    EXPECT_EQ(Json::parse(next->body)["remaining"], 4);
}

// A connection beyond those served at once waits to be taken, and is not turned away.
TEST_P(ServerSuite, ConnectionsBeyondThoseServedAtOnceWaitTheirTurn) {
    const std::string code = add_code("Flo", 5);
    HeldModel model(upstream);
    ServerProcess& server = start({"--threads", "1"});
    auto first = std::async(std::launch::async,
                            [&] { return call(server.url() + "/v1/generate", "POST", code, text_request()); });
    ASSERT_TRUE(model.wait_for_a_call());
    // The only connection served is in the middle of its call: a second one is connected (the
    // system's queue takes it) and its request sent before the first call ends.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    model.release();
    EXPECT_EQ(first.get().status, 200);
    timeval patience{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
}

TEST_P(ServerSuite, RemainingCountsDownAndTopUpAddsToIt) {
    const std::string code = add_code("Dee", 3);
    ServerProcess& server = start();
    const std::string gen = server.url() + "/v1/generate";
    for (int expected : {2, 1, 0}) {
        Reply r = call(gen, "POST", code, text_request());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body["remaining"], expected);
        EXPECT_EQ(r.body["units"], 1);
    }
    EXPECT_EQ(call(gen, "POST", code, text_request()).status, 402);

    const int id = code_row("Dee")["id"];
    ProgramResult top = admin({"top-up", std::to_string(id), "2"});
    EXPECT_EQ(top.status, 0) << top.err;
    EXPECT_EQ(top.out, "Invite code " + std::to_string(id) + " (Dee): allowance 5, 2 left.\n");
    EXPECT_EQ(me(server.url(), code), Json::parse(R"({"name": "Dee", "allowance": 5, "remaining": 2})"));
    EXPECT_EQ(call(gen, "POST", code, text_request()).body["remaining"], 1);
    // Taking units away stops at those already used.
    EXPECT_EQ(admin({"top-up", std::to_string(id), "-100"}).status, 0);
    EXPECT_EQ(me(server.url(), code)["allowance"], 4);
    EXPECT_EQ(admin({"top-up", "999", "1"}).status, 1);
    EXPECT_EQ(admin({"revoke", "999"}).status, 1);
}

TEST_P(ServerSuite, AFailedModelCallCostsNothing) {
    const std::string code = add_code("Eve", 10);
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    ServerProcess& server = start({"--upstream-timeout", "1"});
    const std::string gen = server.url() + "/v1/generate";

    struct Case {
        const char* what;
        test::Reply upstream;
        long status;
        std::string detail;
        bool gated = false;  // the stand-in answers only after the service gave up
    };
    const std::vector<Case> cases = {
        {"model server error", {500, R"({"error": "boom"})"}, 502, "could not make cards"},
        {"model rate limited", {429, R"({"error": "slow down"})"}, 503, "too many requests"},
        {"reply not cards", {200, chat_reply("I cannot help with that.")}, 502, "could not be read as cards"},
        {"model too slow", {200, chat_reply(SLIM)}, 504, "did not answer in time", true},
    };
    for (const Case& c : cases) {
        upstream.respond([&, c](const test::Recorded&) {
            if (c.gated) {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return released; });
            }
            return c.upstream;
        });
        Reply r = call(gen, "POST", code, text_request());
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_NE(r.body["detail"].get<std::string>().find(c.detail), std::string::npos) << c.what << ": " << r.body;
        EXPECT_NE(r.body["detail"].get<std::string>().find("This capture was not counted."), std::string::npos);
        if (c.status == 503) {
            EXPECT_EQ(r.retry_after, "30") << c.what;
        }
        Json row = code_row("Eve");
        EXPECT_EQ(row["used"], 0) << c.what;
        EXPECT_EQ(row["held"], 0) << c.what;
    }
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();

    // The model cannot be reached at all.
    servers.clear();
    ServerProcess& cut_off = *servers.emplace_back(std::make_unique<ServerProcess>(
        std::vector<std::string>{"--db", db, "--provider", "openai", "--base-url",
                                 "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/v1"},
        dir));
    Reply r = call(cut_off.url() + "/v1/generate", "POST", code, text_request());
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body["detail"].get<std::string>().find("could not reach its AI model"), std::string::npos);
    EXPECT_EQ(me(cut_off.url(), code)["remaining"], 10);

    const std::string metrics = call(cut_off.url() + "/metrics", "GET", "").body.get<std::string>();
    EXPECT_NE(metrics.find("tavrin_upstream_errors_total{kind=\"connection\"} 1\n"), std::string::npos) << metrics;
}

// A code in steady use holds a block of units for its coming calls (32 at first, then what its
// calls take in an idle period at their pace, within 1024 and a sixty-fourth of its room): the
// block counts as held until its calls are charged or it goes back.
TEST_P(ServerSuite, ACodeInSteadyUseHoldsItsUnitsInBlocks) {
    const std::string kept = add_code("Lea", 100000), idle = add_code("Ned", 100000),
                      closed = add_code("Ola", 100000);
    auto calls = [&](const std::string& url, const std::string& code, std::vector<int> remaining) {
        for (int expected : remaining) EXPECT_EQ(call(url + "/v1/generate", "POST", code, text_request()).body["remaining"], expected);
    };
    {
        ServerProcess& server = start({"--lease-idle", "600", "--rate", "0"});
        // The first call holds its own unit; the second takes a block of 32 and one unit of it.
        calls(server.url(), kept, {99999, 99998, 99997});
        Json row = code_row("Lea");
        EXPECT_EQ(row["used"], 3);
        EXPECT_EQ(row["held"], 30);
        EXPECT_EQ(me(server.url(), kept)["remaining"], 99997);

        // A code withdrawn in the meantime: the call its block lets through is not answered and
        // costs nothing, and the block goes back.
        ASSERT_EQ(admin({"revoke", std::to_string(row["id"].get<int>())}).status, 0);
        Reply r = call(server.url() + "/v1/generate", "POST", kept, text_request());
        EXPECT_EQ(r.status, 403);
        EXPECT_NE(r.body["detail"].get<std::string>().find("withdrawn"), std::string::npos) << r.body;
        row = code_row("Lea");
        EXPECT_EQ(row["used"], 3);
        EXPECT_EQ(row["held"], 0);
        EXPECT_EQ(call(server.url() + "/v1/generate", "POST", kept, text_request()).status, 403);

        // A service that stops gives back what its blocks did not hand out.
        calls(server.url(), closed, {99999, 99998});
        EXPECT_EQ(code_row("Ola")["held"], 31);

        // Calls that spend a block well within an idle period (here ten minutes) are followed by
        // blocks as large as they may be: those of 1024 calls, 7 of which (a quarter of the first
        // block, less one) may have gone to calls made before it was there.
        std::vector<int> remaining;
        for (int left = 99997; left > 99997 - 38; --left) remaining.push_back(left);
        calls(server.url(), closed, remaining);
        row = code_row("Ola");
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             row["held"] <= 31 && std::chrono::steady_clock::now() < until; row = code_row("Ola"))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(row["used"], 40);
        EXPECT_GE(row["held"], 1024 - 7);
        EXPECT_LE(row["held"], 1024);
    }
    servers.clear();
    EXPECT_EQ(code_row("Ola")["held"], 0);
    EXPECT_EQ(code_row("Ola")["used"], 40);

    // A block that hands out nothing for a while goes back by itself.
    ServerProcess& server = start({"--lease-idle", "0.5"});
    calls(server.url(), idle, {99999, 99998});
    Json row = code_row("Ned");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         row["held"] != 0 && std::chrono::steady_clock::now() < until; row = code_row("Ned"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(row["held"], 0);
    EXPECT_EQ(row["used"], 2);
}

TEST_P(ServerSuite, RateLimitPerCodeAndCapOnCallsInFlight) {
    const std::string a = add_code("Fay", 50), b = add_code("Gus", 50);
    {
        ServerProcess& server = start({"--rate", "1", "--burst", "2"});
        const std::string gen = server.url() + "/v1/generate";
        EXPECT_EQ(call(gen, "POST", a, text_request()).status, 200);
        EXPECT_EQ(call(gen, "POST", a, text_request()).status, 200);
        Reply limited = call(gen, "POST", a, text_request());
        EXPECT_EQ(limited.status, 429);
        EXPECT_GE(std::stoi(limited.retry_after), 1);
        EXPECT_NE(limited.body["detail"].get<std::string>().find("Too many requests with this invite code"),
                  std::string::npos);
        // Another code is not held back, and a refusal costs nothing.
        EXPECT_EQ(call(gen, "POST", b, text_request()).status, 200);
        EXPECT_EQ(code_row("Fay")["used"], 2);

        // A code's first calls in a process, all at once: the limit holds, and the units held by
        // those it refused come back.
        const std::string c = add_code("Ivy", 50);
        std::vector<std::future<Reply>> calls;
        for (int i = 0; i < 4; ++i)
            calls.push_back(std::async(std::launch::async, [&] { return call(gen, "POST", c, text_request()); }));
        std::multiset<int> statuses;
        for (auto& f : calls) statuses.insert(f.get().status);
        EXPECT_EQ(statuses, (std::multiset<int>{200, 200, 429, 429}));
        EXPECT_EQ(code_row("Ivy")["used"], 2);
        EXPECT_EQ(code_row("Ivy")["held"], 0);
    }
    servers.clear();

    // One call to the model at a time: a second one while the first waits is refused at once.
    HeldModel model(upstream);
    ServerProcess& server = start({"--max-in-flight", "1"});
    const std::string gen = server.url() + "/v1/generate";
    auto first = std::async(std::launch::async, [&] { return call(gen, "POST", a, text_request()); });
    ASSERT_TRUE(model.wait_for_a_call());
    Reply busy = call(gen, "POST", b, text_request());
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.retry_after, "5");
    EXPECT_EQ(busy.body["detail"], "The card service is busy. Try again in a few seconds.");
    model.release();
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(call(gen, "POST", b, text_request()).status, 200);
}

TEST_P(ServerSuite, CodesAreKeptOnlyAsDigestsAndNeverLogged) {
    const std::string code = add_code("Hal", 5);
    ServerProcess& server = start();
    EXPECT_EQ(call(server.url() + "/v1/generate", "POST", code, text_request("Secret card text 93", "hint 77")).status, 200);
    EXPECT_EQ(call(server.url() + "/v1/generate", "POST", "tvr_guess", text_request()).status, 401);
    server.stop();

    // What the store holds of the code is its digest.
    std::string stored;
    if (GetParam() == "postgresql") {
        test::PostgresCluster* pg = test::PostgresCluster::shared();
        stored = pg->query(db, "SELECT string_agg(hash || ' ' || name, ',') FROM codes");
        EXPECT_EQ(pg->query(db, "SELECT count(*) FROM codes WHERE hash LIKE '%" + code.substr(4, 8) + "%'"), "0");
    } else {
        for (const auto& f : fs::directory_iterator(dir))
            if (f.path().filename().string().starts_with("codes.db")) stored += read_file(f.path());
        EXPECT_EQ(stored.find(code.substr(4)), std::string::npos);
    }
    EXPECT_NE(stored.find(sha256_hex(code)), std::string::npos);

    // The access log has a line per request with the code's number, and no code, key or card text.
    const std::string log = server.err();
    // One line per request: "{time} 127.0.0.1 "POST /v1/generate" {status} {ms}ms[ code={number}]".
    std::vector<std::string> generate_lines;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
        if (log.substr(at, end - at).find("\"POST /v1/generate\"") != std::string::npos)
            generate_lines.push_back(log.substr(at, end - at));
    ASSERT_EQ(generate_lines.size(), 2u) << log;
    EXPECT_NE(generate_lines[0].find(" 127.0.0.1 \"POST /v1/generate\" 200 "), std::string::npos) << generate_lines[0];
    EXPECT_TRUE(generate_lines[0].ends_with("ms code=1")) << generate_lines[0];
    EXPECT_NE(generate_lines[1].find("\"POST /v1/generate\" 401 "), std::string::npos) << generate_lines[1];
    EXPECT_TRUE(generate_lines[1].ends_with("ms")) << generate_lines[1];
    for (const std::string& secret : {code, std::string("tvr_guess"), UPSTREAM_KEY, std::string("Secret card text"),
                                      std::string("hint 77"), std::string("Acute tubular necrosis")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(server.out().find(code), std::string::npos);
}

TEST_P(ServerSuite, HealthAndMetrics) {
    const std::string code = add_code("Ida", 5);
    ServerProcess& server = start();
    Reply health = call(server.url() + "/healthz", "GET", "");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, Json::parse(R"({"status": "ok"})"));
    EXPECT_EQ(call(server.url() + "/v1/generate", "POST", code, text_request()).status, 200);
    EXPECT_EQ(call(server.url() + "/v1/me", "GET", "tvr_x").status, 401);

    http::Response m = http::send({.method = "GET", .url = server.url() + "/metrics"});
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.header("content-type"), "text/plain; version=0.0.4");
    const std::string text = m.body;
    for (const char* line : {
             "tavrin_requests_total{route=\"/v1/generate\",status=\"200\"} 1\n",
             "tavrin_requests_total{route=\"/v1/me\",status=\"401\"} 1\n",
             "tavrin_request_duration_seconds_count{route=\"/v1/generate\"} 1\n",
             "tavrin_request_duration_seconds_bucket{route=\"/v1/generate\",le=\"+Inf\"} 1\n",
             "tavrin_units_served_total 1\n",
             "tavrin_upstream_in_flight 0\n",
             "# TYPE tavrin_request_duration_seconds histogram\n",
             "# TYPE tavrin_upstream_errors_total counter\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_P(ServerSuite, FigureLabelsFromAnAnthropicModel) {
    const std::string code = add_code("Jo", 5);
    upstream.respond([](const test::Recorded&) { return test::Reply{200, messages_reply(LABELS)}; });
    ServerProcess& server = start({}, {}, "anthropic");
    LabelsResult r = labels_hosted({.server = server.url(), .code = code, .image = png("fig.png"), .hint = "arteries",
                                    .tag_vocab = {"Cardio::Anatomy"}});
    ASSERT_EQ(r.labels.labels.size(), 1u);
    EXPECT_EQ(r.labels.labels[0].text, "LAD");
    EXPECT_EQ(r.remaining, 4);
    EXPECT_EQ(r.units, 1);
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0].path, "/v1/messages");
    EXPECT_EQ(upstream.requests()[0].header("x-api-key"), UPSTREAM_KEY);
    Json body = Json::parse(upstream.requests()[0].body);
    const std::string prompt = body["messages"][0]["content"][1]["text"];
    EXPECT_TRUE(prompt.starts_with(std::string(prompts::LABEL_PROMPT).substr(0, 40))) << prompt;
    EXPECT_NE(prompt.find("Tag vocabulary: Cardio::Anatomy\nThe learner says: arteries."), std::string::npos) << prompt;
}

TEST_P(ServerSuite, HoldsOfAKilledProcessGoBackWhenItStartsAgain) {
    const std::string code = add_code("Kim", 5);
    HeldModel model(upstream);
    auto server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--db", db, "--provider", "openai", "--base-url", upstream.url(), "--instance", "one"},
        dir);
    auto pending = std::async(std::launch::async, [&] {
        try {
            return call(server->url() + "/v1/generate", "POST", code, text_request()).status;
        } catch (const Error&) {
            return 0L;
        }
    });
    ASSERT_TRUE(model.wait_for_a_call());
    server->kill_now();
    EXPECT_EQ(pending.get(), 0L);  // the connection broke: nothing was delivered
    EXPECT_EQ(code_row("Kim")["held"], 1);
    model.release();

    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--db", db, "--provider", "openai", "--base-url", upstream.url(), "--instance", "one"},
        dir);
    EXPECT_NE(server->err().find("gave back 1 held units"), std::string::npos) << server->err();
    Json row = code_row("Kim");
    EXPECT_EQ(row["held"], 0);
    EXPECT_EQ(row["used"], 0);
    EXPECT_EQ(me(server->url(), code)["remaining"], 5);
}

TEST_P(ServerSuite, AModelThatReadsTextOnlyIsNeverSentAPicture) {
    const std::string code = add_code("Ned", 5);
    upstream.respond([](const test::Recorded& r) {
        if (r.path == "/api/show") return test::Reply{200, R"({"capabilities": ["completion"]})"};
        return test::Reply{200, chat_reply(SLIM)};
    });
    ServerProcess& server = start({"--model", "llama3.2:3b"});
    EXPECT_NE(server.err().find("the model llama3.2:3b reads text only"), std::string::npos) << server.err();
    Json with_image = Json::parse(text_request());
    with_image["image_b64"] = base64_encode(read_file(png("shot.png")));
    with_image["media_type"] = "image/png";
    Reply refused = call(server.url() + "/v1/generate", "POST", code, with_image.dump());
    EXPECT_EQ(refused.status, 422);
    EXPECT_NE(refused.body["detail"].get<std::string>().find("(llama3.2:3b) reads text only"), std::string::npos)
        << refused.body;
    EXPECT_EQ(call(server.url() + "/v1/generate", "POST", code, text_request()).status, 200);
    EXPECT_EQ(me(server.url(), code)["remaining"], 4);
    for (const auto& r : upstream.requests()) {
        if (r.path == "/v1/chat/completions") {
            EXPECT_EQ(r.body.find("image_url"), std::string::npos);
        }
    }
}

TEST_P(ServerSuite, TheProviderKeyFileMustBePrivate) {
    const fs::path key = dir / "provider-key";
    write_file_atomic(key, UPSTREAM_KEY + "\n");
    ::chmod(key.c_str(), 0644);
    ProgramResult open_key = test::run_program(
        test::server_program(),
        {"serve", "--listen", "127.0.0.1:0", "--db", db, "--key-file", key.string(), "--provider", "anthropic"}, dir,
        {{"ANTHROPIC_API_KEY", ""}});
    EXPECT_EQ(open_key.status, 1);
    EXPECT_NE(open_key.err.find("can be read by other users; make it private first (chmod 600 " + key.string()),
              std::string::npos)
        << open_key.err;
    EXPECT_EQ(open_key.err.find(UPSTREAM_KEY), std::string::npos);

    ProgramResult no_key = test::run_program(test::server_program(),
                                             {"serve", "--listen", "127.0.0.1:0", "--db", db, "--provider", "anthropic"},
                                             dir, {{"ANTHROPIC_API_KEY", ""}, {"CREDENTIALS_DIRECTORY", ""}});
    EXPECT_EQ(no_key.status, 1);
    EXPECT_NE(no_key.err.find("no provider key"), std::string::npos) << no_key.err;

    ::chmod(key.c_str(), 0600);
    const std::string code = add_code("Lu", 2);
    upstream.respond([](const test::Recorded&) { return test::Reply{200, messages_reply(SLIM)}; });
    ServerProcess server({"--db", db, "--provider", "anthropic", "--base-url", upstream.url(), "--key-file", key.string()},
                         dir, {{"ANTHROPIC_API_KEY", ""}});
    EXPECT_EQ(call(server.url() + "/v1/generate", "POST", code, text_request()).status, 200);
    EXPECT_EQ(upstream.requests().back().header("x-api-key"), UPSTREAM_KEY);
}

TEST(ServerParts, InviteCodesAndTheirDigests) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string code = server::new_invite_code();
        EXPECT_EQ(code.size(), 36u);
        EXPECT_TRUE(code.starts_with("tvr_")) << code;
        EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 4), std::string::npos) << code;
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(server::invite_code_hash("tvr_x"), sha256_hex("tvr_x"));
    struct Case {
        const char* header;
        const char* code;
    };
    for (const Case& c : {Case{"Bearer tvr_abc", "tvr_abc"}, Case{"bearer   tvr_abc  ", "tvr_abc"},
                          Case{"BEARER tvr_abc", "tvr_abc"}, Case{"Basic dXNlcjpwYXNz", ""}, Case{"Bearer", ""},
                          Case{"", ""}, Case{"tvr_abc", ""}})
        EXPECT_EQ(server::bearer_code(c.header), c.code) << c.header;
}

TEST(ServerParts, LocationsAreShownWithoutPasswords) {
    struct Case {
        const char* given;
        const char* shown;
    };
    for (const Case& c : {
             Case{"/var/lib/tavrin-server/codes.db", "/var/lib/tavrin-server/codes.db"},
             Case{"postgresql://tavrin@db.example/cards", "postgresql://tavrin@db.example/cards"},
             Case{"postgresql://tavrin:s3cret@db.example:5432/cards", "postgresql://tavrin@db.example:5432/cards"},
             Case{"postgres://u:p@h/d?sslmode=require", "postgres://u@h/d?sslmode=require"},
             Case{"postgresql://h/d?password=s3cret&sslmode=require", "postgresql://h/d?sslmode=require"},
             Case{"postgresql://h/d?sslmode=require&password=s3cret", "postgresql://h/d?sslmode=require"},
         })
        EXPECT_EQ(server::describe_location(c.given), c.shown) << c.given;
}

TEST(ServerParts, RateLimitPerCodeAndTheCapOnCallsInFlight) {
    using Clock = server::RateLimiter::Clock;
    server::RateLimiter rate(60, 3);  // one a second, three at once
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rate.take(7, t0), std::nullopt);
    EXPECT_EQ(rate.take(7, t0), 1);                                      // wait a second
    EXPECT_EQ(rate.take(8, t0), std::nullopt);                           // another code
    EXPECT_EQ(rate.take(7, t0 + std::chrono::milliseconds(1000)), std::nullopt);
    EXPECT_EQ(rate.take(7, t0 + std::chrono::milliseconds(1000)), 1);
    EXPECT_EQ(rate.take(7, t0 + std::chrono::seconds(10)), std::nullopt);  // refilled, up to the burst
    server::RateLimiter off(0, 1);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(off.take(1, t0), std::nullopt);

    server::InFlight cap(2);
    {
        auto a = cap.try_take(), b = cap.try_take();
        EXPECT_TRUE(a && b);
        EXPECT_FALSE(cap.try_take());
        EXPECT_EQ(cap.count(), 2);
    }
    EXPECT_EQ(cap.count(), 0);
    EXPECT_TRUE(cap.try_take());
}

// A transaction the way a store keeps one: changes are staged, and become stored at the commit.
struct StagedStore {
    std::mutex m;
    std::vector<int> staged, stored;
    int begun = 0, commits = 0, rollbacks = 0;

    server::GroupCommit::Transaction transaction() {
        return {.begin = [this] { ++begun; },
                .commit = [this] {
                    stored.insert(stored.end(), staged.begin(), staged.end());
                    staged.clear();
                    ++commits;
                },
                .rollback = [this] {
                    staged.clear();
                    ++rollbacks;
                }};
    }
};

// Batches written by the first waiting caller, or by a thread of their own.
class GroupCommitWriters : public ::testing::TestWithParam<server::GroupCommit::Writer> {};

TEST_P(GroupCommitWriters, ChangesWaitingTogetherShareOneCommit) {
    StagedStore store;
    server::GroupCommit batches(store.transaction(), 256, GetParam());
    constexpr int THREADS = 8;
    std::vector<std::thread> threads;
    // The first change is written alone and holds its batch open until the other seven wait:
    // those are then written together, in one transaction.
    std::atomic<bool> first_running{false};
    threads.emplace_back([&] {
        batches.run([&] {
            first_running = true;
            while (batches.waiting() < THREADS - 1) std::this_thread::yield();
            store.staged.push_back(0);
        });
    });
    while (!first_running) std::this_thread::yield();
    for (int i = 1; i < THREADS; ++i)
        threads.emplace_back([&, i] { batches.run([&] { store.staged.push_back(i); }); });
    for (auto& t : threads) t.join();

    std::vector<int> stored = store.stored;
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));  // each once
    EXPECT_EQ(store.commits, 2);
    EXPECT_EQ(store.rollbacks, 0);
    EXPECT_EQ(batches.waiting(), 0u);
}

TEST_P(GroupCommitWriters, AFailingChangeFailsAloneAndTheOthersAreWrittenOnce) {
    StagedStore store;
    server::GroupCommit batches(store.transaction(), 256, GetParam());
    std::atomic<bool> first_running{false};
    std::exception_ptr errors[4];
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        try {
            batches.run([&] {
                first_running = true;
                while (batches.waiting() < 3) std::this_thread::yield();
                store.staged.push_back(0);
            });
        } catch (...) {
            errors[0] = std::current_exception();
        }
    });
    while (!first_running) std::this_thread::yield();
    for (int i = 1; i < 4; ++i)
        threads.emplace_back([&, i] {
            try {
                batches.run([&] {
                    if (i == 2) throw Error("StorageError", "the disk is full");
                    store.staged.push_back(i);
                });
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
    for (auto& t : threads) t.join();

    std::vector<int> stored = store.stored;
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(store.rollbacks, 2);  // the batch of three, then the failing change on its own
    for (int i : {0, 1, 3}) EXPECT_FALSE(errors[i]) << i;
    ASSERT_TRUE(errors[2]);
    try {
        std::rethrow_exception(errors[2]);
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "the disk is full");
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, GroupCommitWriters,
                         ::testing::Values(server::GroupCommit::Writer::caller, server::GroupCommit::Writer::own_thread),
                         [](const auto& info) {
                             return info.param == server::GroupCommit::Writer::caller ? "caller" : "own_thread";
                         });

TEST(ServerStore, AnOlderDatabaseIsBroughtUpToDateAndANewerOneIsRefused) {
    const fs::path dir = make_private_temp_dir("vorn-server-schema");
    const std::string db = (dir / "codes.db").string();
    auto sql = [&](const std::string& text) {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(h, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(h);
    };
    auto count = [&](const std::string& query) {
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, query.c_str(), -1, &st, nullptr);
        const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(h);
        return n;
    };
    // The first version's schema, with a code in the middle of its allowance and a call held.
    sql(R"(CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);
           CREATE TABLE codes (id INTEGER PRIMARY KEY, hash TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
             allowance INTEGER NOT NULL CHECK (allowance >= 0), used INTEGER NOT NULL DEFAULT 0 CHECK (used >= 0),
             held INTEGER NOT NULL DEFAULT 0 CHECK (held >= 0), revoked INTEGER NOT NULL DEFAULT 0,
             created TEXT NOT NULL, CHECK (used + held <= allowance));
           CREATE TABLE holds (id INTEGER PRIMARY KEY, code_id INTEGER NOT NULL REFERENCES codes(id),
             units INTEGER NOT NULL CHECK (units > 0), instance TEXT NOT NULL, deadline INTEGER NOT NULL);
           CREATE INDEX holds_deadline ON holds (deadline);
           CREATE INDEX holds_instance ON holds (instance);
           INSERT INTO codes (hash, name, allowance, used, held, created)
             VALUES ('ab12', 'Ada', 10, 4, 1, '2026-01-02 03:04:05');
           INSERT INTO holds (code_id, units, instance, deadline) VALUES (1, 1, 'gone:8080', 0);)");

    ProgramResult listed = test::run_program(test::server_program(), {"codes", "list", "--json", "--db", db}, dir);
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Json code = Json::parse(listed.out).at(0);
    EXPECT_EQ(code["name"], "Ada");
    EXPECT_EQ(code["used"], 4);
    EXPECT_EQ(count("SELECT max(version) FROM schema_version"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'holds_%'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM holds"), 1);  // kept; given back by the next service start

    sql("INSERT INTO schema_version VALUES (3)");
    ProgramResult newer = test::run_program(test::server_program(), {"codes", "list", "--db", db}, dir);
    EXPECT_NE(newer.status, 0);
    EXPECT_NE(newer.err.find("made by a newer tavrin-server (schema version 3)"), std::string::npos) << newer.err;
    fs::remove_all(dir);
}

// The charges of a batch written as one statement come out as each call's own charge would: the
// remaining units of each call in turn, holds of several calls taken down by theirs, a call whose
// hold is gone charged afresh while there is room, nothing charged to a withdrawn code.
TEST(ServerStorePostgres, ChargesWrittenTogetherAreChargedAsEachAlone) {
    test::PostgresCluster* pg = test::PostgresCluster::shared();
    if (!pg) GTEST_SKIP() << "no PostgreSQL: " << test::PostgresCluster::why_not();
    const fs::path dir = make_private_temp_dir("vorn-server-charges");
    struct Case {
        const char* what;
        std::string setup;  // codes 1 (allowance 1000) and 2 (allowance 10) exist
        std::string holds, codes;
        std::string calls;  // place:remaining:revoked:hold there, of each call charged
        std::string after;  // used/held of codes 1 and 2, then the units of each hold left
    };
    const std::string held = "INSERT INTO holds (code_id, units, instance, deadline) VALUES "
                             "(1, 5, 'a', now() + interval '1 hour'), (1, 1, 'a', now() + interval '1 hour'), "
                             "(2, 1, 'a', now() + interval '1 hour'); UPDATE codes SET held = 6 WHERE id = 1; "
                             "UPDATE codes SET held = 1 WHERE id = 2;";
    const std::vector<Case> cases = {
        {"a block, a call's own hold and another code", held, "{1,3,1,2}", "{1,2,1,1}",
         "1:999:f:t 2:9:f:t 3:998:f:t 4:997:f:t", "3/3 1/0 1:3"},
        {"a hold gone: charged afresh", held, "{1,99,1}", "{1,2,1}", "1:999:f:t 2:9:f:f 3:998:f:t", "2/4 1/1 1:3 2:1 3:1"},
        {"a hold gone and no room left", held + "UPDATE codes SET used = 9 WHERE id = 2;", "{1,99}", "{1,2}",
         "1:999:f:t", "1/5 9/1 1:4 2:1 3:1"},
        {"a code withdrawn meanwhile", held + "UPDATE codes SET revoked = true WHERE id = 1;", "{1,2}", "{1,1}",
         "1:1000:t:t 2:1000:t:t", "0/4 0/1 1:4 3:1"},
    };
    for (const Case& c : cases) {
        const std::string db = pg->new_database();
        for (const char* name : {"One", "Two"}) {
            ProgramResult add = test::run_program(
                test::server_program(),
                {"codes", "add", "--name", name, "--allowance", name == std::string("One") ? "1000" : "10", "--db", db},
                dir);
            ASSERT_EQ(add.status, 0) << add.err;
        }
        EXPECT_EQ(pg->query(db, c.setup + "SELECT 'ready'"), "ready") << c.what;
        std::string units = "{1";  // a unit for each call
        for (char ch : c.holds) units += ch == ',' ? ",1" : "";
        units += "}";
        EXPECT_EQ(pg->query(db, "SELECT string_agg(k || ':' || remaining || ':' || (CASE WHEN revoked THEN 't' ELSE 'f' "
                                "END) || ':' || (CASE WHEN held THEN 't' ELSE 'f' END), ' ' ORDER BY k) FROM "
                                "charge_calls('" + c.holds + "', '" + c.codes + "', '" + units + "')"),
                  c.calls)
            << c.what;
        EXPECT_EQ(pg->query(db, "SELECT (SELECT string_agg(used || '/' || held, ' ' ORDER BY id) FROM codes) || "
                                "coalesce((SELECT ' ' || string_agg(id || ':' || units, ' ' ORDER BY id) FROM holds), '')"),
                  c.after)
            << c.what;
    }
    fs::remove_all(dir);
}

TEST(ServerTls, ServesHttpsWithTheGivenCertificate) {
    const fs::path dir = make_private_temp_dir("vorn-server-tls");
    const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
    ProgramResult made = test::run_program(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "1",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        dir);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string db = (dir / "codes.db").string();
    ProgramResult add = test::run_program(test::server_program(),
                                          {"codes", "add", "--name", "Mo", "--allowance", "3", "--db", db}, dir);
    ASSERT_EQ(add.status, 0) << add.err;
    const std::string code = add.out.substr(0, add.out.find('\n'));
    {
        ServerProcess server({"--db", db, "--provider", "openai", "--base-url", "http://127.0.0.1:9/v1", "--tls-cert",
                              cert.string(), "--tls-key", key.string()},
                             dir);
        ASSERT_TRUE(server.started());
        EXPECT_NE(server.out().find("listening on https://127.0.0.1:"), std::string::npos) << server.out();
        httplib::SSLClient client("127.0.0.1", server.port());
        client.set_ca_cert_path(cert.c_str());
        client.enable_server_certificate_verification(true);
        auto res = client.Get("/v1/me", {{"Authorization", "Bearer " + code}});
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(Json::parse(res->body), Json::parse(R"({"name": "Mo", "allowance": 3, "remaining": 3})"));
    }
    // A key that does not belong to the certificate stops the start with a clear message.
    ProgramResult mismatched = test::run_program(
        test::server_program(),
        {"serve", "--listen", "127.0.0.1:0", "--db", db, "--provider", "openai", "--tls-cert", cert.string(),
         "--tls-key", cert.string()},
        dir);
    EXPECT_EQ(mismatched.status, 1);
    EXPECT_NE(mismatched.err.find("cannot use the certificate"), std::string::npos) << mismatched.err;
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Storage, ServerSuite, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
