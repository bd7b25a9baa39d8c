// Sending a day of 1,000 cards, 200 of them with a 200 KB image, into Anki (the stand-in of the
// test suites, on 127.0.0.1) against exporting the same day as a package:
//   Send:   every card as a new note, with its images, into an empty collection (batched calls);
//           the images are read by Anki from the session folder, as on one computer
//   SendAsData: the same with every image sent as base64, as to an Anki that cannot read the
//           session folder
//   Resend: the same day again, every note already there (notesInfo, nothing changed)
//   Export: the package of the same cards, media staging folder empty
// The ratios to the export are printed at the end; sending is meant to stay within 1.5 times it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "support/anki_connect_stand_in.hpp"
#include "vorn/anki/export.hpp"
#include "vorn/anki/send.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/vips.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

constexpr int CARDS = 1000;
constexpr int IMAGES = 200;

struct Fixture {
    fs::path root, session;
    std::vector<Card> cards;
    std::uintmax_t media_bytes = 0;
    anki::SendOptions options;

    Fixture() {
        root = make_private_temp_dir("vorn-bench-anki-send-");
        session = root / "sessions" / "2025-03-14";
        fs::create_directories(session / "media");
        media::ensure_vips();
        options.deck_name = "Tavrin Inbox";
        options.resource_fields = {"Source"};
        std::mt19937 rng(20250314);
        for (int i = 0; i < CARDS; ++i) {
            char id[17];
            std::snprintf(id, sizeof id, "%016x", 0x5eed0000 + i);
            Card c;
            c.id = id;
            c.kind = i % 3 == 0 ? CardKind::basic : CardKind::cloze;
            c.text = "Card " + std::to_string(i) + " about {{c1::something}} and {{c2::more}}.";
            c.answer = "Answer " + std::to_string(i);
            c.section_title = "Chapter " + std::to_string(i / 50);
            c.extra = "Some extra detail for card " + std::to_string(i);
            c.tags = {"Subject::Topic " + std::to_string(i % 13), "Bench"};
            c.source.document = "Textbook.pdf";
            c.source.page_index = i;
            if (i % (CARDS / IMAGES) == 0) {
                // Uniform noise does not compress: about 200 KB per PNG, every image different.
                fs::path rel = fs::path("media") / (std::string(id) + ".png");
                std::vector<unsigned char> pixels(258 * 258 * 3);
                for (auto& px : pixels) px = static_cast<unsigned char>(rng());
                vips::VImage rgb =
                    vips::VImage::new_from_memory(pixels.data(), pixels.size(), 258, 258, 3, VIPS_FORMAT_UCHAR);
                rgb.pngsave((session / rel).c_str(), vips::VImage::option()->set("compression", 1));
                media_bytes += fs::file_size(session / rel);
                c.source.image = rel.string();
            }
            cards.push_back(std::move(c));
        }
    }
    ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::map<std::string, double> seconds_per_run;
std::size_t requests_per_send = 0;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void send_all(benchmark::State& st, const std::string& name, bool by_path) {
    auto& f = fixture();
    anki::SendOptions options = f.options;
    options.media_by_path = by_path;
    double total = 0;
    for (auto _ : st) {
        st.PauseTiming();
        auto anki = std::make_unique<test::AnkiConnectStandIn>();
        anki::AnkiConnect client(anki->url());
        st.ResumeTiming();
        double t0 = now_s();
        anki::SendReport r = anki::send_cards(client, f.cards, f.session, options);
        total += now_s() - t0;
        if (by_path) requests_per_send = r.requests;
        if (r.count(anki::SendStatus::sent) != CARDS) {
            st.SkipWithError(("not every card was sent: " + anki::summary(r)).c_str());
            return;
        }
        st.PauseTiming();
        anki.reset();
        st.ResumeTiming();
    }
    if (st.iterations() > 0) seconds_per_run[name] = total / static_cast<double>(st.iterations());
}

void BM_Send(benchmark::State& st) { send_all(st, "Send", true); }
void BM_SendAsData(benchmark::State& st) { send_all(st, "SendAsData", false); }

void BM_Resend(benchmark::State& st) {
    auto& f = fixture();
    test::AnkiConnectStandIn anki;
    anki::AnkiConnect client(anki.url());
    anki::SendReport first = anki::send_cards(client, f.cards, f.session, f.options);
    std::vector<Card> sent = f.cards;
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i].anki_note_id = first.cards[i].note_id;
    double total = 0;
    for (auto _ : st) {
        double t0 = now_s();
        anki::SendReport r = anki::send_cards(client, sent, f.session, f.options);
        total += now_s() - t0;
        if (r.count(anki::SendStatus::unchanged) != CARDS) {
            st.SkipWithError(("a resend changed something: " + anki::summary(r)).c_str());
            return;
        }
    }
    if (st.iterations() > 0) seconds_per_run["Resend"] = total / static_cast<double>(st.iterations());
}

void BM_Export(benchmark::State& st) {
    auto& f = fixture();
    double total = 0;
    for (auto _ : st) {
        st.PauseTiming();
        fs::remove_all(f.session / "media_staged");
        st.ResumeTiming();
        double t0 = now_s();
        build_package(f.cards, f.options.deck_name, f.options.resource_fields, f.session,
                      f.session / "vorn-2025-03-14.apkg");
        total += now_s() - t0;
    }
    if (st.iterations() > 0) seconds_per_run["Export"] = total / static_cast<double>(st.iterations());
}

}  // namespace

BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Send)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SendAsData)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Resend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto floor = seconds_per_run.find("Export");
    if (floor != seconds_per_run.end() && floor->second > 0) {
        std::printf("\n%d cards, %d images, %.1f MB of media; %zu requests per send\n", CARDS, IMAGES,
                    static_cast<double>(fixture().media_bytes) / 1e6, requests_per_send);
        for (const auto& [name, s] : seconds_per_run)
            std::printf("%-10s %8.1f ms   ratio to the package export: %.2f\n", name.c_str(), s * 1e3, s / floor->second);
    }
    return 0;
}
