// Writes the seed corpora of the fuzz targets under a folder (default fuzz/corpus): small valid
// inputs made with the project's own writers and the libraries' own encoders, and a few damaged
// ones, so that each target starts from the forms it meets in use.
//   fuzz_make_seeds [corpus-folder]
#include <sqlite3.h>
#include <vips/vips8>
#include <zip.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/test_pdf.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/pdf/pdfmeta_internal.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

fs::path g_root;

void put(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(g_root / target);
    std::ofstream(g_root / target / name, std::ios::binary) << bytes;
}

void sql(sqlite3* db, const std::string& statement) {
    char* err = nullptr;
    if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(message + ": " + statement);
    }
}

int nocase(void*, int n1, const void* a, int n2, const void* b) {
    std::string x(static_cast<const char*>(a), n1), y(static_cast<const char*>(b), n2);
    return x.compare(y);
}

// A small collection database: `current` has decks and tags tables, otherwise the older col and
// notes tables. A page size of 512 keeps the file small.
std::string collection(const fs::path& dir, bool current) {
    fs::path p = dir / (current ? "current.anki2" : "old.anki2");
    fs::remove(p);
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_create_collation(db, "unicase", SQLITE_UTF8, nullptr, nocase);
    sql(db, "pragma page_size = 512");
    sql(db, "pragma journal_mode = delete");
    if (current) {
        sql(db, "create table decks (id integer primary key, name text not null collate unicase)");
        sql(db, "create table tags (tag text not null primary key collate unicase, usn integer, collapsed integer) "
                "without rowid");
        sql(db, "create table notes (id integer primary key, tags text)");
        sql(db, "insert into decks (name) values ('Default'), ('Med\x1f" "Cardio'), ('Anatomy')");
        sql(db, "insert into tags (tag) values ('Med::Cardio::Valves'), ('Med::Pulm'), ('Pharm::v2.1'), ('x::12')");
    } else {
        sql(db, "create table col (id integer primary key, decks text)");
        sql(db, R"(insert into col (decks) values ('{"1": {"name": "Default"}, "2": {"name": "Pharm::Antibiotics"}}'))");
        sql(db, "create table notes (id integer primary key, tags text)");
        sql(db, "insert into notes (tags) values (' b::x  a '), (null), ('a c')");
    }
    sqlite3_close(db);
    return read_file(p);
}

std::string zstd_of(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 19);
    out.resize(n);
    return out;
}

std::string zip_of(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& members) {
    fs::path p = dir / "package.zip";
    fs::remove(p);
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, data] : members) {
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    }
    zip_close(z);
    return read_file(p);
}

Json slim_generation() {
    return parse_json(R"({"cards": [
        {"kind": "cloze", "section_title": "Valves", "text": "The {{c1::mitral}} valve has two cusps.",
         "answer": "", "extra": "Also: bicuspid.", "tags": ["Cardio::Valves"], "confidence": 0.9},
        {"kind": "basic", "section_title": "Valves", "text": "How many cusps has the mitral valve?",
         "answer": "Two", "extra": "", "tags": [], "confidence": 0.7}],
      "source_summary": "Heart valves", "hint_addressed": true,
      "figures": [{"label": "Figure 1", "box": [0.1, 0.2, 0.5, 0.6], "for_cards": [0]}]})");
}

Json wide_generation() {
    Json g = slim_generation();
    for (Json& c : g["cards"]) c["rationale"] = "tests one fact";
    return g;
}

std::string with_prefix(unsigned char status, unsigned char flags, const std::string& body) {
    return std::string(1, static_cast<char>(status)) + std::string(1, static_cast<char>(flags)) + body;
}

void reply_seeds() {
    for (int wide = 0; wide < 2; ++wide) {
        Json gen = wide ? wide_generation() : slim_generation();
        unsigned char flags = static_cast<unsigned char>(wide);
        Json anthropic = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-opus-5"},
                          {"content", Json::array({{{"type", "text"}, {"text", dump_line(gen)}}})},
                          {"stop_reason", "end_turn"}, {"stop_details", nullptr},
                          {"usage", {{"input_tokens", 1200}, {"output_tokens", 300}}}};
        put("anthropic_reply", "ok-" + std::to_string(wide), with_prefix(0, flags, dump_line(anthropic)));
        Json hosted = {{"generation", wide_generation()}, {"usage", {{"in", 1200}, {"out", 300}, {"model", "m"}}},
                       {"units", 1}, {"remaining", 41}};
        put("hosted_reply", "ok-" + std::to_string(wide), with_prefix(0, flags, dump_line(hosted)));
        Json openai = {{"id", "c1"}, {"model", "gpt-5-mini"},
                       {"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"},
                                                                          {"content", dump_line(gen)}}}}})},
                       {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 300}}}};
        put("openai_reply", "ok-" + std::to_string(wide), with_prefix(0, flags, dump_line(openai)));
    }
    Json refusal = {{"model", "m"}, {"content", Json::array()}, {"stop_reason", "refusal"},
                    {"usage", {{"input_tokens", 5}, {"output_tokens", 0}}}};
    put("anthropic_reply", "refusal", with_prefix(0, 0, dump_line(refusal)));
    put("anthropic_reply", "error-429",
        with_prefix(135, 0, R"({"type": "error", "error": {"type": "rate_limit_error", "message": "slow down"}})"));
    put("anthropic_reply", "error-500", with_prefix(136, 0, "<html>Bad gateway</html>"));
    put("hosted_reply", "error-401", with_prefix(130, 0, R"({"detail": "Invite code not recognised."})"));
    put("hosted_reply", "error-422", with_prefix(134, 0, R"({"detail": [{"loc": ["body", "text"], "msg": "x"}]})"));
    put("openai_reply", "fenced",
        with_prefix(0, 0, dump_line(Json{{"choices", Json::array({{{"message", {{"content", "```json\n" +
                                                                                   dump_line(slim_generation()) +
                                                                                   "\n```"}}}}})}})));
    put("openai_reply", "parts",
        with_prefix(0, 0, dump_line(Json{{"choices", Json::array({{{"message", {{"content", Json::array({
            {{"type", "text"}, {"text", dump_line(slim_generation())}}})}}}}})}})));
    put("openai_reply", "error-400", with_prefix(129, 0, R"({"error": {"message": "response_format not supported"}})"));
}

void card_seeds() {
    SourceRef source;
    source.app = "Preview";
    source.document = "Netter Atlas.pdf";
    source.page_index = 12;
    source.page_label = "xii";
    source.breadcrumb = "Thorax - Heart";
    std::string lines;
    for (const CardDraft& d : Generation::from_object(wide_generation()).cards) {
        Card c = Card::from_draft(d, source, CaptureMode::textbook, "focus on valves", {"Pinned"});
        c.media = {"media/" + c.id + ".png"};
        lines += c.to_json() + "\n";
    }
    put("card_line", "two-cards", lines);
    Card io = Card::from_draft(Generation::from_object(wide_generation()).cards[0], source, CaptureMode::textbook);
    io.kind = CardKind::image_occlusion;
    io.masks = {parse_json(R"({"left": 0.1, "top": 0.2, "width": 0.3, "height": 0.1, "label": "Aorta", "group": 1})"),
                parse_json(R"({"left": 0.5, "top": 0.5, "width": 0.2, "height": 0.2, "label": "Apex", "group": "2"})")};
    io.media = {"media/" + io.id + ".png"};
    put("card_line", "occlusion", io.to_json() + "\n");
    put("card_line", "torn", lines.substr(0, lines.size() / 2) + "\n\n" + io.to_json() + "\n{\"id\": 5}\n");
}

void config_seeds() {
    put("config", "defaults", dump_config(DEFAULT_CONFIG()));
    Json cfg = DEFAULT_CONFIG();
    cfg["provider"] = "openai";
    cfg["resource_fields"] = Json::array({"Netter", "Robbins"});
    cfg["resource_match"] = {{"Netter", Json::array({"netter", "atlas"})}, {"Robbins", Json::array({"robbins"})}};
    cfg["max_image_px"] = 800;
    cfg["extra_key"] = {{"nested", Json::array({1, 2.5, true, nullptr})}};
    put("config", "edited", dump_config(cfg));
    put("env", "keys", "# keys\nANTHROPIC_API_KEY=\"sk-ant-123\"\nexport X\nVORN_FUZZ_A = 'single' \nVORN_FUZZ_B==x\n");
    put("env", "quotes", "VORN_FUZZ_C=\"'mixed'\"\n\nVORN_FUZZ_D=\n=novalue\n");
}

void import_seeds(const fs::path& tmp) {
    std::string current = collection(tmp, true);
    std::string old = collection(tmp, false);
    put("collection_import", "current", current);
    put("collection_import", "old", old);
    put("package_import", "anki21b", zip_of(tmp, {{"collection.anki21b", zstd_of(current)},
                                                    {"collection.anki2", old}, {"media", "{}"}}));
    put("package_import", "anki2-only", zip_of(tmp, {{"collection.anki2", old}}));
    put("package_import", "anki21", zip_of(tmp, {{"collection.anki21", current}}));
}

void pdf_seeds(const fs::path& tmp) {
    std::vector<testpdf::Page> pages(3);
    pages[0].texts = {{72, 80, "Helvetica-Bold", 16, "1. Thorax", 0x1F3A93},
                      {72, 110, "Times-Roman", 11, "The heart lies in the middle mediastinum.", 0}};
    pages[1].texts = {{72, 80, "Helvetica-Bold", 12, "1.1 Valves", 0},
                      {72, 110, "Times-Roman", 11, "The mitral valve has two cusps and sits", 0},
                      {72, 124, "Times-Roman", 11, "between the left atrium and the ventricle.", 0}};
    pages[2].height = 400;
    pages[2].texts = {{90, 60, "Symbol", 11, "abc", 0}, {72, 90, "Courier", 10, "\x1F" "bre and \x1E" "ow", 0}};
    testpdf::write_pdf(tmp / "book.pdf", pages, {{1, "1. Thorax", 1}, {2, "1.1 Valves", 2}, {1, "Index", 0}},
                       {{0, "r", "", 1}, {2, "D", "A-", 5}});
    put("pdf", "outline-and-labels", read_file(tmp / "book.pdf"));
    testpdf::write_pdf(tmp / "plain.pdf", {pages[1]});
    put("pdf", "plain", read_file(tmp / "plain.pdf"));
    using pdfmeta::PageText;
    put("page_text_cache", "three",
        pdfmeta::internal::encode_page_texts({PageText::from_plain("1. Thorax\nthe heart\n\n", {{0, 72.5f}, {10, 86.5f}}),
                                              PageText::from_plain("", {}),
                                              PageText::from_plain("Caf\u00e9\n\n", {{0, 100.0f}})}));
    put("page_text_cache", "none", pdfmeta::internal::encode_page_texts({}));
}

void image_seeds() {
    media::ensure_vips();
    // The first byte picks the file name: 0 .png, 1 .jpg, 2 .gif, 3 .webp, 4 none.
    auto seed = [](const std::string& name, char pick, const vips::VImage& im, const char* suffix) {
        void* buf = nullptr;
        size_t len = 0;
        im.write_to_buffer(suffix, &buf, &len);
        put("image_block", name, std::string(1, pick) + std::string(static_cast<char*>(buf), len));
        g_free(buf);
    };
    vips::VImage grey = vips::VImage::xyz(40, 30)[0].cast(VIPS_FORMAT_UCHAR);
    vips::VImage rgb = grey.bandjoin({grey.invert(), grey});
    vips::VImage rgba = rgb.bandjoin(grey);
    seed("grey.png", 0, grey, ".png");
    seed("rgb.png", 0, rgb, ".png");
    seed("rgba-small.png", 0, rgba.extract_area(0, 0, 12, 10), ".png");
    seed("rgb.jpg", 1, rgb, ".jpg");
    seed("rgb.gif", 2, rgb, ".gif");
    seed("rgba.webp", 3, rgba, ".webp");
    seed("grey16.png", 4, grey.cast(VIPS_FORMAT_USHORT) * 256, ".png");
}

}  // namespace

int main(int argc, char** argv) {
    g_root = argc > 1 ? fs::path(argv[1]) : fs::path("fuzz/corpus");
    fs::path tmp = make_private_temp_dir("vorn-seeds-");
    try {
        reply_seeds();
        card_seeds();
        config_seeds();
        import_seeds(tmp);
        pdf_seeds(tmp);
        image_seeds();
    } catch (const std::exception& e) {
        std::cerr << "fuzz_make_seeds: " << e.what() << "\n";
        fs::remove_all(tmp);
        return 1;
    }
    fs::remove_all(tmp);
    std::cout << "seeds written under " << g_root.string() << "\n";
    return 0;
}
