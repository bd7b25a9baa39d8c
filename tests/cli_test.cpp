// The `vorn` command line run as a real process, against in-process stand-ins for the AI services.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>

#include <sqlite3.h>

#include "support/gray_images.hpp"
#include "support/run_program.hpp"
#include "support/stub_server.hpp"
#include "support/test_pdf.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"
#include "vorn/tags/tagtree.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace vorn;
using test::StubServer;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

const char* GENERATION = R"({"cards": [
  {"kind": "cloze", "section_title": "Renal", "text": "{{c1::ATN}} is the commonest cause.", "extra": "Muddy casts.", "tags": ["Nephro", "AKI's"], "confidence": 0.9},
  {"kind": "basic", "section_title": "Renal", "text": "FeNa in prerenal AKI?", "answer": "< 1%", "confidence": 0.75, "tags": []},
  {"kind": "cloze", "section_title": "Renal", "text": "{{c1::Contrast}} nephropathy peaks at 3 days.", "confidence": 1}],
 "source_summary": "Causes of acute kidney injury", "hint_addressed": true})";

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_private_temp_dir("vorn-cli-test-");
        home = dir / "home";
        fs::create_directories(home);
        env = {{"ANKIVORN_HOME", home.string()},
               {"VORN_INVITE_CODE", "invite-123"},
               {"ANTHROPIC_API_KEY", "sk-ant-test"},
               {"ANTHROPIC_WORKSPACE_ID", ""},
               {"OPENAI_API_KEY", "sk-openai-test"}};
        setenv("ANKIVORN_HOME", home.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ANKIVORN_HOME");
        fs::remove_all(dir);
    }

    // Runs the launcher with `args` in the test folder, with the environment of the test process
    // overridden by `env`. With `terminal`, standard error is a pseudo-terminal, as for a learner at
    // a terminal, and `err` is what appeared on it.
    // `program`: another copy of the launcher to run in its place.
    Result vorn(const std::vector<std::string>& args, bool terminal = false, const std::string& program = "") {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) vars[k] = v;
        std::vector<std::string> envs;
        for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = program.empty() ? std::string(VORN_BINARY_DIR) + "/vorn/cli/vorn" : program;
        std::vector<std::string> all{exe};
        all.insert(all.end(), args.begin(), args.end());
        for (auto& s : all) argv.push_back(s.data());
        argv.push_back(nullptr);
        fs::path out = dir / "stdout", err = dir / "stderr";
        int master = -1, slave = -1;
        if (terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return {};
        }
        pid_t pid = fork();
        if (pid == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = terminal ? slave : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int n = ::open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || n < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(n, 0) < 0 || chdir(dir.c_str()) != 0)
                _exit(127);
            if (terminal) ::close(master);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        Result r;
        if (terminal) {
            // Read the terminal until the program has gone and closed its side.
            ::close(slave);
            char buf[4096];
            for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
                if (n > 0) r.err.append(buf, static_cast<size_t>(n));
            ::close(master);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = read_file(out);
        if (!terminal) r.err = read_file(err);
        return r;
    }

    void write_config(const std::map<std::string, Json>& members) {
        Json cfg = DEFAULT_CONFIG();
        for (const auto& [k, v] : members) cfg[k] = v;
        save_config(cfg);
    }

    fs::path png(const std::string& name) {
        media::ensure_vips();
        fs::path p = dir / name;
        vips::VImage::black(40, 30).pngsave(p.c_str());
        return p;
    }

    fs::path dir, home;
    std::map<std::string, std::string> env;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(CliLauncher, LoadsNoLibraryOfTheFullProgram) {
    // Help and `profile` are answered by the launcher, which must not pay at every start for the
    // secret store, GLib, the image, recognition, PDF or HTTP libraries of the full program.
    const fs::path dir = vorn::make_private_temp_dir("vorn-launcher-");
    vorn::test::ProgramResult r = vorn::test::run_program("/usr/bin/readelf", {"-d", vorn::test::vorn_program().string()}, dir);
    fs::remove_all(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
    for (const char* lib : {"libsecret", "libglib", "libgio", "libvips", "libtesseract", "libcurl", "libmupdf",
                            "libsqlite3", "libzip", "libX11"})
        EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " is loaded by the launcher:\n" << r.out;
}

TEST_F(Cli, UsageErrorsEndWithStatusTwo) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"gen", "--mode", "image_occlusion"}, {"nonsense"}, {"gen", "--depth", "deep"}, {"export", "--bogus"}}) {
        Result r = vorn(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("vorn: error:"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
    }
    Result help = vorn({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* cmd : {"gen", "export", "context", "profile", "tags", "pdf", "occlude"})
        EXPECT_NE(help.out.find(cmd), std::string::npos) << cmd;
    EXPECT_NE(vorn({"profile", "--help"}).out.find("list profiles, or apply one: vorn profile medicine"), std::string::npos);
}

TEST_F(Cli, GenSavesEveryCardWithItsOwnImageCopy) {
    StubServer server;
    server.reply(200, std::string(R"({"generation": )") + GENERATION +
                          R"(, "usage": {"in": 1200, "out": 300, "model": "claude-x"}, "units": 1, "remaining": 17})");
    write_config({{"provider", "hosted"}, {"hosted_server", server.url()}});
    Session today;
    today.set_pinned_tags({"Pinned::Tag"});
    fs::path image = png("capture.png");

    Result r = vorn({"gen", image.string(), "--hint", "why?", "--document", "Renal.pdf", "--page", "xii", "--save"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 3u);
    // "[claude-x SECONDS in=1200 out=300] TITLE", the seconds with one decimal.
    const std::string head = "[claude-x ", tail = "s in=1200 out=300] Causes of acute kidney injury";
    ASSERT_TRUE(out[0].starts_with(head) && out[0].ends_with(tail)) << out[0];
    const std::string secs = out[0].substr(head.size(), out[0].size() - head.size() - tail.size());
    EXPECT_TRUE(secs.size() >= 3 && secs[secs.size() - 2] == '.' &&
                std::count_if(secs.begin(), secs.end(), [](char c) { return c >= '0' && c <= '9'; }) ==
                    static_cast<std::ptrdiff_t>(secs.size() - 1))
        << out[0];
    EXPECT_EQ(out[1], "");
    EXPECT_EQ(out[2], "#1 cloze  conf=0.90  [Renal]  tags=['Nephro', \"AKI's\"]");
    EXPECT_EQ(out[3], "  {{c1::ATN}} is the commonest cause.");
    EXPECT_EQ(out[4], "  extra: Muddy casts.");
    EXPECT_EQ(out[6], "#2 basic  conf=0.75  [Renal]  tags=[]");
    EXPECT_EQ(out[8], "  -> < 1%");
    EXPECT_EQ(out.back(), "saved 3 card(s) to " + today.dir().string());
    EXPECT_EQ(out[out.size() - 2], "");

    auto cards = today.load();
    ASSERT_EQ(cards.size(), 3u);
    std::set<std::string> images;
    for (const auto& c : cards) {
        EXPECT_EQ(c.source.image, "media/" + c.id + ".png");
        EXPECT_TRUE(fs::exists(today.dir() / c.source.image));
        EXPECT_EQ(c.tags.front(), "Pinned::Tag");
        EXPECT_EQ(c.hint, "why?");
        EXPECT_EQ(c.source.document, "Renal.pdf");
        EXPECT_EQ(c.source.page_label, "xii");
        images.insert(c.source.image);
    }
    EXPECT_EQ(images.size(), 3u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer invite-123");
}

TEST_F(Cli, GenJsonThenSavedLine) {
    StubServer server;
    server.reply(200, std::string(R"({"generation": )") + GENERATION +
                          R"(, "usage": {"in": 10, "out": 20, "model": "m"}})");
    write_config({{"provider", "hosted"}, {"hosted_server", server.url()}});
    Result r = vorn({"gen", "--text", "Acute kidney injury: caus\u00e9s", "--json", "--save"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto split = r.out.find("\n\nsaved 3 card(s) to ");
    ASSERT_NE(split, std::string::npos) << r.out;
    Json j = Json::parse(r.out.substr(0, split));
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"latency_s", "in", "out", "model", "cards", "source_summary",
                                              "hint_addressed", "figures"}));
    EXPECT_EQ(j["cards"][1]["answer"], "< 1%");
    EXPECT_EQ(j["cards"][0]["rationale"], "");
    EXPECT_EQ(r.out.substr(0, 2), "{\n");
    EXPECT_EQ(r.out.find('\xc3'), std::string::npos);  // non-ASCII escaped
    EXPECT_EQ(Session().load().size(), 3u);
    EXPECT_TRUE(Session().load()[0].source.image.empty());
}

TEST_F(Cli, GenFailuresFileNothing) {
    Result none = vorn({"gen"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("need an image or text"), std::string::npos) << none.err;
    write_config({{"provider", "hosted"}, {"hosted_server", "http://127.0.0.1:" + std::to_string(test::closed_port())}});
    Result down = vorn({"gen", "--text", "x", "--save"});
    EXPECT_EQ(down.status, 1);
    EXPECT_EQ(std::count(down.err.begin(), down.err.end(), '\n'), 1) << down.err;
    EXPECT_TRUE(Session().load().empty());
    EXPECT_EQ(down.err.find("invite-123"), std::string::npos);
}

TEST_F(Cli, GenThroughAnthropicAndOpenAiCompatibleBackEnds) {
    StubServer anthropic;
    Json reply = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-test"},
                  {"content", Json::array({Json{{"type", "text"}, {"text", GENERATION}}})},
                  {"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 11}, {"output_tokens", 22}}}};
    anthropic.reply(200, reply.dump());
    env["ANTHROPIC_BASE_URL"] = anthropic.url();
    write_config({{"provider", "anthropic"}, {"model", "claude-test"}});
    Result a = vorn({"gen", "--text", "AKI"});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find(" in=11 out=22] Causes"), std::string::npos) << a.out;
    ASSERT_EQ(anthropic.requests().size(), 1u);
    EXPECT_EQ(anthropic.requests()[0].path, "/v1/messages");
    EXPECT_EQ(anthropic.requests()[0].header("x-api-key"), "sk-ant-test");

    StubServer openai;
    Json completion = {{"id", "c1"}, {"object", "chat.completion"}, {"model", "local-q4"},
                       {"choices", Json::array({Json{{"index", 0}, {"message", {{"role", "assistant"}, {"content", GENERATION}}}}})},
                       {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 6}}}};
    openai.reply(200, completion.dump());
    write_config({{"provider", "openai"}, {"openai_base_url", openai.url() + "/v1"}, {"openai_model", "local-q4"}});
    Result o = vorn({"gen", "--text", "AKI", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    Json j = Json::parse(o.out);
    EXPECT_EQ(j["in"], 5);
    EXPECT_EQ(j["out"], 6);
    EXPECT_EQ(j["cards"].size(), 3u);
    ASSERT_EQ(openai.requests().size(), 1u);
    EXPECT_EQ(openai.requests()[0].path, "/v1/chat/completions");
    EXPECT_EQ(openai.requests()[0].header("Authorization"), "Bearer sk-openai-test");
}

TEST_F(Cli, ExportReportsAcceptedCardsAndEmptyDays) {
    Result empty = vorn({"export", "--day", "2024-02-29"});
    EXPECT_EQ(empty.status, 1);
    fs::path day_dir = home / "sessions" / "2024-02-29";
    EXPECT_EQ(empty.out, "no cards in session " + day_dir.string() + "\n");
    EXPECT_TRUE(fs::is_directory(day_dir));

    Result bad = vorn({"export", "--day", "2024-02-30"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("2024-02-30"), std::string::npos);
    EXPECT_FALSE(fs::exists(home / "sessions" / "2024-02-30"));

    Session s("2025-01-02");
    Card c;
    c.id = "00112233aabbccdd";
    c.text = "{{c1::x}}";
    c.accepted = false;
    s.add(c);
    Result r = vorn({"export", "--day", "2025-01-02"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + s.export_path().string() + " (0 cards)\n");
    EXPECT_TRUE(fs::exists(s.export_path()));

    c.accepted = true;
    s.update(c);
    fs::path out = dir / "out" / "mine.apkg";
    Result again = vorn({"export", "--day", "2025-01-02", "--out", out.string()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "wrote " + out.string() + " (1 cards)\n");
    EXPECT_GT(fs::file_size(out), 0u);
}

TEST_F(Cli, ProfileListingAndApplying) {
    write_config({{"profile", "radiology"}});
    Result list = vorn({"profile"});
    ASSERT_EQ(list.status, 0) << list.err;
    auto out = lines(list.out);
    ASSERT_EQ(out.size(), 8u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i][0] == '*', i == 2) << out[i];
    EXPECT_EQ(out[2].rfind("* radiology  ", 0), 0u) << out[2];
    EXPECT_NE(out[2].find("  fields=['Core Radiology', 'Crack the Core'"), std::string::npos) << out[2];
    EXPECT_EQ(out[0].rfind("  general    ", 0), 0u) << out[0];

    Result law = vorn({"profile", "law"});
    ASSERT_EQ(law.status, 0) << law.err;
    EXPECT_EQ(law.out, "applied profile 'law' -> " + CONFIG_PATH().string() + "\n");
    Json cfg = load_config();
    EXPECT_EQ(cfg["profile"], "law");
    EXPECT_EQ(cfg["resource_fields"], Json::array({"Source"}));
    EXPECT_EQ(cfg["saved_profiles"], Json::object());

    fs::remove(CONFIG_PATH());
    Result unknown = vorn({"profile", "astrology"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("astrology"), std::string::npos);
    EXPECT_FALSE(fs::exists(CONFIG_PATH()));
}

TEST_F(Cli, TagsImportRootsUseAndSuggest) {
    // A collection file of the kind Anki keeps, in a profile folder named "User 1".
    fs::path col = dir / "User 1" / "collection.anki2";
    fs::create_directories(col.parent_path());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(col.c_str(), &db), SQLITE_OK);
        std::string sql = "create table decks (id integer primary key, name text);"
                          "insert into decks (name) values ('Default'), ('Med\x1f" "Cardio');"
                          "create table tags (tag text); create table notes (tags text);";
        for (const char* leaf : {"MitralStenosis", "AorticStenosis", "Murmurs", "Pericarditis", "Endocarditis"})
            sql += std::string("insert into tags values ('Med::Cardio::") + leaf + "');";
        sql += "insert into tags values ('Med::Pages::12');";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    Result imp = vorn({"tags", "import", col.string()});
    ASSERT_EQ(imp.status, 0) << imp.err;
    EXPECT_EQ(imp.out, "Imported 6 tags from " + col.string() + ".\n");
    Json stored = tagtree::load();
    EXPECT_EQ(stored["source"], "Anki (User 1)");
    EXPECT_EQ(stored["decks"], Json::array({"Med::Cardio"}));

    Result roots = vorn({"tags", "roots"});
    EXPECT_EQ(roots.out, "5 Med\n5 Med::Cardio\n");

    Result use = vorn({"tags", "use", "Med::Cardio"});
    ASSERT_EQ(use.status, 0) << use.err;
    EXPECT_EQ(load_config()["tag_framework_root"], "Med::Cardio");
    Result sug = vorn({"tags", "suggest", "A mid-systolic murmur in aortic stenosis"});
    EXPECT_EQ(sug.out, "Med::Cardio::AorticStenosis\nMed::Cardio::Murmurs\nMed::Cardio::MitralStenosis\n");
    vorn({"tags", "use", ""});
    EXPECT_EQ(load_config()["tag_framework_root"], "");

    Result missing = vorn({"tags", "import", (dir / "nope.apkg").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("nope.apkg"), std::string::npos);
    EXPECT_EQ(tagtree::load()["source"], "Anki (User 1)");  // a failed import leaves tags.json alone
}

TEST_F(Cli, PdfPageFactsAndLocation) {
    fs::path pdf = dir / "book.pdf";
    std::vector<testpdf::Page> pages(3);
    const char* bodies[] = {
        "The heart has four chambers and the valves keep blood moving forward through them.",
        "Mitral stenosis narrows the opening between the left atrium and the left ventricle.",
        "Aortic stenosis obstructs the outflow of the left ventricle into the aorta itself."};
    for (int i = 0; i < 3; ++i) {
        pages[i].texts.push_back({72, 90, "Helvetica-Bold", 16, "Valve disease " + std::to_string(i + 1)});
        pages[i].texts.push_back({72, 130, "Times-Roman", 11, bodies[i]});
    }
    testpdf::write_pdf(pdf, pages, {{1, "Cardiology", 1}, {2, "Valves", 2}}, {{0, "r", "", 1}, {1, "D", "C-", 1}});

    Result page = vorn({"pdf", pdf.string(), "--page", "2", "--json"});
    ASSERT_EQ(page.status, 0) << page.err;
    Json j = Json::parse(page.out);
    EXPECT_EQ(j["page"], 2);
    EXPECT_EQ(j["label"], "C-1");
    EXPECT_EQ(j["chapter"], "Cardiology - Valves");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"page", "label", "chapter", "heading", "breadcrumb"}));

    const std::string passage = "Aortic stenosis obstructs the outflow of the left ventricle";
    Result text = vorn({"pdf", pdf.string(), "--text", passage, "--json"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(Json::parse(text.out)["page"], 3);
    EXPECT_NEAR(Json::parse(text.out)["y"].get<double>(), 130 - 11 * 0.9, 3.0);  // the top of the body line
    // Once the book's page texts are cached the launcher answers by itself, the same: a copy of it
    // alone, without the programs it hands commands to, still locates the passage, and it hands on
    // what it cannot answer (a book not cached yet).
    fs::path alone = dir / "launcher-alone";
    fs::create_directories(alone);
    fs::copy_file(fs::path(VORN_BINARY_DIR) / "vorn" / "cli" / "vorn", alone / "vorn");
    for (bool json : {true, false}) {
        std::vector<std::string> args{"pdf", pdf.string(), "--text", passage};
        if (json) args.push_back("--json");
        Result warm = vorn(args, false, (alone / "vorn").string());
        EXPECT_EQ(warm.status, 0) << warm.err;
        EXPECT_EQ(warm.out, vorn(args).out);
    }
    fs::path other = dir / "other.pdf";
    testpdf::write_pdf(other, {pages[0]});
    Result cold = vorn({"pdf", other.string(), "--text", passage}, false, (alone / "vorn").string());
    EXPECT_EQ(cold.status, 1);
    EXPECT_NE(cold.err.find("cannot start " + (alone / "vorn-pdf").string()), std::string::npos) << cold.err;

    fs::path shot = dir / "page2.png";
    testpdf::render_png(pdf, 1, 1200, shot);
    Result located = vorn({"pdf", pdf.string(), "--locate", shot.string()});
    ASSERT_EQ(located.status, 0) << located.err;
    EXPECT_EQ(located.out.rfind("page: 2\n", 0), 0u) << located.out;

    Result none = vorn({"pdf", pdf.string(), "--text", "nothing of this sort appears anywhere in the book"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no page"), std::string::npos) << none.err;
    EXPECT_EQ(vorn({"pdf", pdf.string(), "--page", "9"}).status, 1);
    EXPECT_EQ(vorn({"pdf", pdf.string()}).status, 2);
}

TEST_F(Cli, OccludeWithALabelsFileAndSave) {
    GrayImage g(800, 400);
    const PixelBox lad = vorn::testing::draw_text(g, "LAD", "DejaVu Sans 18", 100, 100);
    const PixelBox rca = vorn::testing::draw_text(g, "RCA", "DejaVu Sans 18", 500, 260);
    fs::path image = dir / "heart.png";
    vorn::testing::write_png(g, image);
    auto frac = [](const PixelBox& b) {
        return Json::array({b.x0 / 800.0 - 0.01, b.y0 / 400.0 - 0.01, b.x1 / 800.0 + 0.01, b.y1 / 400.0 + 0.01});
    };
    Json labels = {{"labels", Json::array({Json{{"text", "LAD"}, {"box", frac(lad)}}, Json{{"text", "RCA"}, {"box", frac(rca)}}})},
                   {"header", "Coronary arteries"}, {"back_extra", "Two main trunks"}, {"tags", Json::array({"Cardio", ""})}};
    write_file_atomic(dir / "labels.json", labels.dump());

    Result r = vorn({"occlude", image.string(), "--labels", (dir / "labels.json").string(), "--json", "--save"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto split = r.out.find("\n\nsaved 1 card(s) to ");
    ASSERT_NE(split, std::string::npos) << r.out;
    Json payload = Json::parse(r.out.substr(0, split));
    EXPECT_FALSE(payload.contains("thumb"));
    EXPECT_EQ(payload["header"], "Coronary arteries");
    EXPECT_TRUE(payload["remaining"].is_null());
    ASSERT_EQ(payload["masks"].size(), 2u);
    EXPECT_EQ(payload["masks"][0]["label"], "LAD");
    EXPECT_EQ(payload["masks"][1]["group"], 2);
    EXPECT_NEAR(payload["masks"][0]["left"].get<double>(), lad.x0 / 800.0, 0.01);

    auto cards = Session().load();
    ASSERT_EQ(cards.size(), 1u);
    const Card& c = cards[0];
    EXPECT_EQ(c.kind, CardKind::image_occlusion);
    EXPECT_EQ(c.mode, CaptureMode::image_occlusion);
    EXPECT_EQ(c.text, "[image occlusion]");
    EXPECT_EQ(c.section_title, "Coronary arteries");
    EXPECT_EQ(c.extra, "Two main trunks");
    EXPECT_EQ(c.tags, std::vector<std::string>{"Cardio"});
    EXPECT_EQ(c.masks.size(), 2u);
    EXPECT_EQ(c.source.image, "media/" + c.id + ".png");
    EXPECT_TRUE(fs::exists(Session().dir() / c.source.image));

    // The model route: the OpenAI-compatible provider is refused before any request.
    write_config({{"provider", "openai"}});
    Result refused = vorn({"occlude", image.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Image occlusion needs the Tavrin server or an Anthropic key."), std::string::npos)
        << refused.err;
}

TEST_F(Cli, ContextPrintsTheSourceAsIndentedJson) {
    Result r = vorn({"context"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json j = Json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "document", "page_index", "page_label", "url", "breadcrumb",
                                              "captured_at", "image", "resource_field"}));
    EXPECT_TRUE(LocalDateTime::parse(j["captured_at"].get<std::string>()).has_value());
    EXPECT_EQ(r.out.substr(0, 11), "{\n  \"app\": ");
}


TEST_F(Cli, DamagedTagsJsonIsReadAsEmptyAndRepairedByAnImport) {
    StubServer server;
    server.reply(200, std::string(R"({"generation": )") + GENERATION + "}");
    write_config({{"provider", "hosted"}, {"hosted_server", server.url()}, {"tag_framework_root", "Med"}});
    fs::path col = dir / "User 1" / "collection.anki2";
    fs::create_directories(col.parent_path());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(col.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "create table tags (tag text); insert into tags values ('Med::Cardio');", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const fs::path tags = home / "tags.json";
    for (const std::string damaged : {"{\"tags\": [\"Med::Ca", ""}) {
        write_file_atomic(tags, damaged);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"tags", "roots"},
                                                     {"tags", "suggest", "mitral stenosis"},
                                                     {"gen", "--text", "AKI"}}) {
            Result r = vorn(args);
            EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
            EXPECT_NE(r.err.find(tags.string()), std::string::npos) << args[1] << ": " << r.err;
            EXPECT_EQ(r.err.find("parse_error"), std::string::npos) << r.err;
        }
        Result imp = vorn({"tags", "import", col.string()});
        ASSERT_EQ(imp.status, 0) << imp.err;
        EXPECT_EQ(read_file(home / "tags.json.bad"), damaged);
        EXPECT_EQ(tagtree::tags_of(tagtree::load()), std::vector<std::string>{"Med::Cardio"});
    }
}

TEST_F(Cli, BadSettingsAndDamagedCapturesFileNothing) {
    StubServer server;
    server.reply(200, std::string(R"({"generation": )") + GENERATION + "}");
    fs::path image = png("capture.png");
    for (const Json& px : {Json(0), Json(-5), Json(1e300)}) {
        write_config({{"provider", "hosted"}, {"hosted_server", server.url()}, {"max_image_px", px}});
        Result r = vorn({"gen", image.string(), "--save"});
        EXPECT_EQ(r.status, 1) << px.dump();
        EXPECT_NE(r.err.find("ConfigError"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("max_image_px"), std::string::npos) << r.err;
    }
    // A capture cut short: one clear line, no request, nothing filed.
    write_config({{"provider", "hosted"}, {"hosted_server", server.url()}});
    media::ensure_vips();
    fs::path whole = dir / "whole.png";
    vips::VImage::gaussnoise(2400, 1600).cast(VIPS_FORMAT_UCHAR).pngsave(whole.c_str());
    for (size_t keep : {size_t{2000}, fs::file_size(whole) / 2}) {
        fs::path cut = dir / "cut.png";
        write_file_atomic(cut, read_file(whole).substr(0, keep));
        Result r = vorn({"gen", cut.string(), "--save"});
        EXPECT_EQ(r.status, 1) << keep;
        EXPECT_NE(r.err.find("ImageError"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(Session().load().empty());
}

TEST_F(Cli, AnEmptyHomeVariableMeansTheUsualFolder) {
    env["ANKIVORN_HOME"] = "";
    env["XDG_DATA_HOME"] = (dir / "xdg").string();
    Result r = vorn({"profile", "law"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "xdg" / "AnkiVorn" / "config.json"));
    EXPECT_FALSE(fs::exists(dir / "config.json"));
}

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST_F(Cli, ACutReplyIsNotReportedAsAnUnreachableService) {
    const std::string reply = std::string(R"({"generation": )") + GENERATION + R"(, "usage": {"in": 1, "out": 2}})";
    StubServer hosted;
    hosted.reply(test::Reply{200, reply, "application/json", 0, reply.size() / 2});
    StubServer anthropic;
    Json message = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-test"},
                    {"content", Json::array({Json{{"type", "text"}, {"text", GENERATION}}})},
                    {"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}};
    anthropic.reply(test::Reply{200, message.dump(), "application/json", 0, 40});
    env["ANTHROPIC_BASE_URL"] = anthropic.url();

    for (const auto& cfg : {std::map<std::string, Json>{{"provider", "hosted"}, {"hosted_server", hosted.url()}},
                            std::map<std::string, Json>{{"provider", "anthropic"}, {"model", "claude-test"}}}) {
        write_config(cfg);
        Result r = vorn({"gen", "--text", "AKI", "--save"});
        EXPECT_EQ(r.status, 1) << cfg.at("provider");
        EXPECT_NE(r.err.find("cut off"), std::string::npos) << r.err;
        EXPECT_EQ(lower(r.err).find("connect"), std::string::npos) << r.err;
        EXPECT_EQ(lower(r.err).find("could not reach"), std::string::npos) << r.err;
        EXPECT_TRUE(Session().load().empty());
    }
}

TEST_F(Cli, AnUnusableAnswerIsDescribedWithoutInternalRecordNames) {
    StubServer anthropic;
    std::string bad(GENERATION);
    for (size_t at; (at = bad.find("\"confidence\": 0.9")) != std::string::npos;)
        bad.replace(at, std::string_view("\"confidence\": 0.9").size(), "\"confidence\": \"high\"");
    Json message = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-test"},
                    {"content", Json::array({Json{{"type", "text"}, {"text", bad}}})},
                    {"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}};
    anthropic.reply(200, message.dump());
    env["ANTHROPIC_BASE_URL"] = anthropic.url();
    write_config({{"provider", "anthropic"}, {"model", "claude-test"}});
    Result r = vorn({"gen", "--text", "AKI"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cards.0.confidence"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the model's answer"), std::string::npos) << r.err;
    for (const char* internal : {"GenerationSlim", "CardDraftSlim", "Generation:", "for Generation"})
        EXPECT_EQ(r.err.find(internal), std::string::npos) << r.err;
}

namespace {

// True when `text` holds a run of more than `n` digits (an unreadable number; the longest one a
// test gives is 20 digits).
bool has_long_number(const std::string& text, size_t n = 24) {
    size_t run = 0;
    for (char c : text) {
        run = std::isdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
        if (run > n) return true;
    }
    return false;
}

fs::path three_page_book(const fs::path& pdf) {
    std::vector<testpdf::Page> pages(3);
    const char* bodies[] = {
        "The heart has four chambers and the valves keep blood moving forward through them.",
        "Mitral stenosis narrows the opening between the left atrium and the left ventricle.",
        "Aortic stenosis obstructs the outflow of the left ventricle into the aorta itself."};
    for (int i = 0; i < 3; ++i) pages[i].texts.push_back({72, 130, "Times-Roman", 11, bodies[i]});
    testpdf::write_pdf(pdf, pages);
    return pdf;
}

}  // namespace

TEST_F(Cli, PdfSaysPlainlyWhatIsWrong) {
    fs::path pdf = three_page_book(dir / "book.pdf");
    // Page numbers outside the book, or no number at all: the valid range, readable.
    for (const char* page : {"0", "-1", "4", "99999999999999999999", "abc", "2.5"}) {
        Result r = vorn({"pdf", pdf.string(), "--page", page});
        EXPECT_NE(r.status, 0) << page;
        EXPECT_FALSE(has_long_number(r.err)) << page << ": " << r.err;
        EXPECT_NE(r.err.find("--page"), std::string::npos) << page << ": " << r.err;
        const bool is_number = std::string(page) != "abc" && std::string(page) != "2.5";
        const char* expected = is_number ? "from 1 to 3" : "page number";
        EXPECT_NE(r.err.find(expected), std::string::npos) << page << ": " << r.err;
    }

    // Too few words to locate a page: say so, not "no page matches".
    Result few = vorn({"pdf", pdf.string(), "--text", "aortic stenosis obstructs"});
    EXPECT_EQ(few.status, 1);
    EXPECT_NE(few.err.find("3 words"), std::string::npos) << few.err;
    EXPECT_NE(few.err.find("at least 6"), std::string::npos) << few.err;

    // A capture that is missing or not an image: the file and what is wrong with it.
    write_file_atomic(dir / "notes.png", "these are notes, not an image");
    for (const auto& [file, problem] : {std::pair{dir / "missing.png", "no such image file"},
                                        std::pair{dir / "notes.png", "not an image"}}) {
        Result r = vorn({"pdf", pdf.string(), "--locate", file.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(file.string()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(problem), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("no page"), std::string::npos) << r.err;
    }

    // A book that needs a password says so, for every question asked of it.
    fs::path locked = dir / "locked.pdf";
    testpdf::encrypt_pdf(pdf, locked, "user-secret", "owner-secret");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--page", "1"},
                                                 {"--text", "Aortic stenosis obstructs the outflow of the left ventricle"}}) {
        std::vector<std::string> all{"pdf", locked.string()};
        all.insert(all.end(), args.begin(), args.end());
        Result r = vorn(all);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("password-protected"), std::string::npos) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("locked.pdf"), std::string::npos) << r.err;
    }
    // Encrypted without a password to open it (permissions only): read as any other book.
    fs::path restricted = dir / "restricted.pdf";
    testpdf::encrypt_pdf(pdf, restricted, "", "owner-secret");
    Result open = vorn({"pdf", restricted.string(), "--text", "Aortic stenosis obstructs the outflow of the left ventricle",
                        "--json"});
    ASSERT_EQ(open.status, 0) << open.err;
    EXPECT_EQ(Json::parse(open.out)["page"], 3);
}

TEST_F(Cli, ExportToAnEmptyPathOrAFolder) {
    Session s("2025-01-02");
    Card c;
    c.id = "00112233aabbccdd";
    c.text = "{{c1::x}}";
    s.add(c);

    Result empty = vorn({"export", "--day", "2025-01-02", "--out", ""});
    EXPECT_NE(empty.status, 0);
    EXPECT_EQ(empty.out.find("wrote"), std::string::npos) << empty.out;
    EXPECT_NE(empty.err.find("--out"), std::string::npos) << empty.err;
    EXPECT_NE(empty.err.find("empty"), std::string::npos) << empty.err;

    // An existing folder receives the day's package under its usual name.
    fs::path folder = dir / "exports";
    fs::create_directories(folder);
    for (const std::string& given : {folder.string(), folder.string() + "/"}) {
        Result r = vorn({"export", "--day", "2025-01-02", "--out", given});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "wrote " + (folder / "vorn-2025-01-02.apkg").string() + " (1 cards)\n");
        EXPECT_GT(fs::file_size(folder / "vorn-2025-01-02.apkg"), 0u);
        fs::remove(folder / "vorn-2025-01-02.apkg");
    }
}

TEST_F(Cli, AWaitForASilentServiceShowsOnATerminalOnly) {
    StubServer slow;
    slow.reply(test::Reply{200, std::string(R"({"generation": )") + GENERATION + "}", "application/json", 3500});
    write_config({{"provider", "hosted"}, {"hosted_server", slow.url()}});

    Result at_terminal = vorn({"gen", "--text", "AKI"}, true);
    ASSERT_EQ(at_terminal.status, 0) << at_terminal.err;
    EXPECT_NE(at_terminal.err.find("waiting for"), std::string::npos) << at_terminal.err;
    EXPECT_NE(at_terminal.out.find("Causes of acute kidney injury"), std::string::npos);

    Result piped = vorn({"gen", "--text", "AKI"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
}
