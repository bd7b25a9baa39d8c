/*
 * Runs the application through a named scenario and reports an exit status: 0 after the last step,
 * 1 at the first failed step, 2 for an unknown name. A scenario is a flat list of steps, an action
 * with a check; the engine runs the action once, then polls the check from the main loop until it
 * is done, fails or runs out of time. Actions go through the host interface or as scripts into the
 * capture page. Checks read a JSON probe of that page, the session on disk and the status item.
 * Steps pass values on through fields of Impl, so their order matters.
 */
#include "app/selfcheck/selfcheck.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <vips/vips8>

#include "app/logic/shell_logic.hpp"
#include "app/logic/texts.hpp"
#include "app/selfcheck/host.hpp"
#include "platform/main_loop.hpp"
#include "platform/screen_capture.hpp"
#include "vorn/ai/hosted.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/media/vips.hpp"

namespace tavrin {

namespace fs = std::filesystem;
using vorn::Json;

// The labels are rendered as light ink on a zero background, joined with a bitwise OR and inverted
// once, which gives black text on white. The frame and lines are drawn afterwards, straight into
// the finished page. The parent directory is created when it is missing.
fs::path write_demo_figure(const fs::path& path) {
    vorn::media::ensure_vips();
    const int W = 800, H = 400;
    auto label = [&](const char* text, int x, int y) {
        // At 72 dpi one point equals one pixel, so the 26 point text keeps its pixel size whatever
        // resolution would be the default.
        vips::VImage t = vips::VImage::text(text, vips::VImage::option()->set("font", "DejaVu Sans 26")->set("dpi", 72));
        // Each label is padded to the full 800 x 400 canvas with its corner at (x, y), so the two
        // images have the same size and the OR needs no offsets.
        return t.embed(x, y, W, H);
    };
    // Left atrium at (80, 80), Mitral valve at (420, 260); a frame and two leader lines.
    vips::VImage ink = label("Left atrium", 80, 80) | label("Mitral valve", 420, 260);
    // The subtraction yields a floating-point image, hence the cast back to 8 bits. The draw calls
    // below change pixels in place, so they need an image that lies in memory and is not a
    // pipeline still to be computed.
    vips::VImage page = (255 - ink).cast(VIPS_FORMAT_UCHAR).copy_memory();
    // Without a fill option the rectangle is an outline. It leaves a margin of 20 pixels on every
    // side: the right edge lies at 20 + 760 = 780 of 800, the lower one at 20 + 360 = 380 of 400.
    page.draw_rect(std::vector<double>{0}, 20, 20, W - 40, H - 40);
    page.draw_line(std::vector<double>{0}, 260, 100, 360, 180);
    page.draw_line(std::vector<double>{0}, 400, 275, 330, 220);
    fs::create_directories(path.parent_path());
    page.pngsave(path.c_str());
    return path;
}

namespace {

// A check answers `wait` when its effect is not there yet and it should be asked again; `fail`
// ends the run at once. The text that comes with a `wait` is kept for the report should the time
// run out on it.
enum class Verdict { done, wait, fail };
using Check = std::function<void(std::function<void(Verdict, std::string)>)>;

// `act` may be empty for a step that just waits. `timeout` is in seconds, counted from the moment
// `act` has returned.
struct Step {
    std::string name;
    std::function<void()> act;
    Check check;
    double timeout = 90;
};

// What the capture page shows, read from its document.
const char* PROBE = R"JS((function () {
  var $ = function (i) { return document.getElementById(i); };
  var shown = function (i) { var e = $(i); return !!e && !e.classList.contains('hidden'); };
  var phase = shown('cards-view') ? 'cards' : shown('masks-view') ? 'masks' : 'input';
  var a = document.activeElement;
  return {
    phase: phase,
    cards: $('cards') ? $('cards').children.length : 0,
    masks: $('mask-list') ? $('mask-list').children.length : 0,
    error: shown('error') ? $('error').textContent : '',
    status: $('status') ? $('status').textContent : '',
    focus: a && a.id ? a.id : '',
    thumb: shown('thumb-wrap'),
    content: shown('content'),
    ctx: $('ctx') ? $('ctx').textContent : ''
  };
})())JS";

// A JSON string is also a JavaScript string literal, so quotes, backslashes and line breaks in the
// text cannot end the literal early when it is pasted into a script.
std::string js_text(const std::string& s) { return vorn::dump_small(Json(s)); }

// `target` goes into the script as a raw JavaScript expression, whereas `key` and `code` are
// quoted as strings. The event bubbles, so a handler on the document also sees a press sent to a
// field, and it is cancelable, so preventDefault has an effect. With ("document", "g", "KeyG",
// true) the page receives Alt+G.
std::string key_script(const std::string& target, const std::string& key, const std::string& code, bool alt = false) {
    return "(function () { var t = " + target +
           "; t.dispatchEvent(new KeyboardEvent('keydown', {key: " + js_text(key) + ", code: " + js_text(code) +
           ", altKey: " + (alt ? "true" : "false") + ", bubbles: true, cancelable: true})); })();";
}

}  // namespace

// Builds the step list and walks through it. The callbacks handed to the page and to the main loop
// hold a bare `this`, so the object has to live until `finish` has been called.
struct Autotest::Impl {
    SelfCheckHost& app;
    std::string scenario;
    fs::path shots;
    std::function<void(int)> finish;
    std::vector<Step> steps;
    // The current step. It moves on after the check is done and the picture has been dealt with,
    // so the failure report and the picture's file name can both use it.
    size_t index = 0;
    std::chrono::steady_clock::time_point started;
    int shot_no = 0;
    // Numbers the region copies, so that a run with several region captures gives each its own
    // file.
    int captures = 0;
    // Private directory for copies and drawn figures; it is made in the constructor and removed by
    // the destructor of Autotest.
    fs::path work;
    // Used while the list is built: add() puts it in front of the step's name.
    std::string current_scenario;
    // Values carried between steps.
    size_t cards_before = 0;
    // The number of cards, or of masks in the occlusion scenario, that the page last showed. The
    // asking step sets it and the saving step compares the stored result with it.
    int shown_cards = 0;
    // The configuration from before the unreachable back end was put in. The step that discards
    // the capture puts it back.
    Json saved_cfg;

    Impl(SelfCheckHost& a, std::string s, std::string d, std::function<void(int)> f)
        : app(a), scenario(std::move(s)), shots(std::move(d)), finish(std::move(f)) {
        work = vorn::make_private_temp_dir("tavrin-autotest-");
    }

    // ---- Reading the window ----

    void page(std::function<void(const Json&)> use) {
        vorn::platform::WebPanel* p = app.capture_page();
        if (!p) {
            use(Json(nullptr));
            return;
        }
        // The answer comes through a callback. A script error, a missing result and a missing page
        // are all passed on as JSON null, so callers have one case for "no answer yet".
        p->evaluate(PROBE, [use](std::optional<Json> result, std::string error) {
            if (!error.empty() || !result) use(Json(nullptr));
            else use(*result);
        });
    }
    void run_js(const std::string& script) { app.run_in_capture_page(script); }
    bool panel_visible() { return app.capture_window_visible(); }

    // ---- Step engine ----

    void add(std::string name, std::function<void()> act, Check check, double timeout = 90) {
        // The prefix tells apart equal steps of combined scenarios, as in "text: ask for cards"
        // and "region: ask for cards".
        steps.push_back({current_scenario + ": " + name, std::move(act), std::move(check), timeout});
    }

    // Past the last step the run is over and `finish` gets 0. Otherwise the action runs exactly
    // once; an exception from it fails the step without any polling.
    void run_step() {
        if (index >= steps.size()) {
            std::cout << "autotest " << scenario << ": ok (" << steps.size() << " steps)" << std::endl;
            finish(0);
            return;
        }
        Step& s = steps[index];
        std::cout << "autotest: " << s.name << std::endl;
        try {
            if (s.act) s.act();
        } catch (const std::exception& e) {
            fail(kind_and_message(e));
            return;
        }
        // The clock starts after the action, so a slow action does not use up the time meant for
        // its effect.
        started = std::chrono::steady_clock::now();
        poll();
    }

    // Asks the check once and acts on the verdict. The check may answer at once or later from a
    // page callback, so everything that follows hangs on its callback and not on its return.
    void poll() {
        Step& s = steps[index];
        s.check([this](Verdict v, std::string detail) {
            if (v == Verdict::done) {
                // The picture comes before the index moves, because its file name is taken from
                // the current step.
                shoot([this] {
                    ++index;
                    // The next step starts from a new turn of the main loop, so a long scenario
                    // does not nest one step inside the callbacks of the one before.
                    platform_after([this] { run_step(); });
                });
                return;
            }
            double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // The time is looked at after a verdict has come in, so an effect that shows up late
            // still counts if the check sees it. A 10 second step gives up at the first `wait`
            // that arrives after more than 10 seconds.
            if (v == Verdict::fail || waited > steps[index].timeout) {
                fail(detail.empty() ? "timed out" : detail);
                return;
            }
            // The next look is scheduled once this one has answered, so two checks of a step do
            // not overlap even when the page is slow.
            vorn::platform::call_later(0.05, [this] { poll(); });
        });
    }

    static void platform_after(std::function<void()> fn) { vorn::platform::call_after(std::move(fn)); }

    // Steps are counted from 1 in the report: index 3 is printed as step 4. Nothing is scheduled
    // after this, so the run stops here.
    void fail(const std::string& detail) {
        std::cout << "autotest " << scenario << ": step " << (index + 1) << " \"" << steps[index].name
                  << "\" failed: " << detail << std::endl;
        finish(1);
    }

    // Pictures are extras: `next` is called as well when no directory was given, when the window
    // is hidden and when writing fails, so that none of these stops the scenario.
    void shoot(std::function<void()> next) {
        if (shots.empty() || !panel_visible()) {
            next();
            return;
        }
        fs::create_directories(shots);
        std::string name = steps[index].name;
        // Every character that is not a letter or digit becomes a hyphen. The second step of the
        // text scenario, "text: ask for cards", is written as "02-text--ask-for-cards.png".
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '-';
        // Sixteen bytes hold the longest int with its hyphen and the terminating null.
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%02d-", ++shot_no);
        fs::path file = shots / (std::string(prefix) + name + ".png");
        // Give the page a moment to lay out what the step changed: wait for two frames.
        run_js("requestAnimationFrame(function () { requestAnimationFrame(function () { window.__vornFrame = "
               "(window.__vornFrame || 0) + 1; }); });");
        app.capture_page()->evaluate("window.__vornFrame || 0", [this, file, next](std::optional<Json>, std::string) {
            app.capture_page()->snapshot(file.string(), [file, next](bool ok) {
                if (ok) std::cout << "autotest: wrote " << file.string() << std::endl;
                else std::cout << "autotest: could not write " << file.string() << std::endl;
                next();
            });
        });
    }

    // ---- Building blocks ----

    Check page_check(std::function<std::pair<Verdict, std::string>(const Json&)> judge) {
        // Turns a judgement of the probed page into a check for a step. A page that gives no
        // answer counts as `wait`, since it may still be loading.
        return [this, judge](std::function<void(Verdict, std::string)> done) {
            page([judge, done](const Json& state) {
                if (state.is_null()) {
                    done(Verdict::wait, "the capture page does not answer");
                    return;
                }
                auto [v, detail] = judge(state);
                // The whole probed state is added to the detail, so a time-out shows what the page
                // displayed as well as what was expected.
                done(v, detail + " (page: " + vorn::dump_line(state) + ")");
            });
        };
    }

    // First step of the text-based scenarios. The steps that follow type into the window it opens.
    void open_text() {
        add("open a text-only capture", [this] { app.begin_text(); },
            page_check([this](const Json& s) -> std::pair<Verdict, std::string> {
                // A visible material box together with a hidden thumbnail tells a text capture
                // from an image capture. The focus is checked too, as a learner is meant to type
                // straight away.
                if (panel_visible() && s["phase"] == "input" && s["content"] == true && s["thumb"] == false &&
                    s["focus"] == "content" && s["status"] == std::string(TEXT_ONLY_STATUS))
                    return {Verdict::done, ""};
                return {Verdict::wait, "the window is not showing an empty text-only capture with focus in the material box"};
            }));
    }

    // Replaces the interactive selection with a function that returns a file, then starts the
    // ordinary capture. The source stays set afterwards, so a later region capture in the same run
    // replaces it with its own.
    void open_region(const fs::path& image) {
        add("capture a region",
            [this, image] {
                app.set_region_source([this, image]() -> std::optional<fs::path> {
                    // The flow gets a copy, so whatever it does with its file leaves the given
                    // image as it was. The first copy is capture-1.png, the second capture-2.png.
                    fs::path copy = work / ("capture-" + std::to_string(++captures) + ".png");
                    fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
                    return copy;
                });
                app.begin_capture();
            },
            page_check([this](const Json& s) -> std::pair<Verdict, std::string> {
                // Besides the page, the flow itself must have stopped being busy; otherwise the
                // next step could press Enter while the capture is still under way.
                if (panel_visible() && s["phase"] == "input" && s["thumb"] == true && s["content"] == false &&
                    s["focus"] == "hint" && !app.capture_flow().busy())
                    return {Verdict::done, ""};
                return {Verdict::wait, "the window is not showing the captured image with focus in the hint field"};
            }));
    }

    // Two steps: the capture starts once the clipboard is seen to hold an image, so a failure
    // tells which side went wrong.
    void open_clipboard(const fs::path& image) {
        add("put an image on the clipboard",
            [image] { vorn::platform::put_clipboard_image(image.string()); },
            [](std::function<void(Verdict, std::string)> done) {
                bool ok = vorn::platform::clipboard_has_image();
                done(ok ? Verdict::done : Verdict::wait, "the clipboard holds no image");
            });
        add("capture the clipboard image", [this] { app.begin_clipboard(); },
            page_check([this](const Json& s) -> std::pair<Verdict, std::string> {
                if (panel_visible() && s["phase"] == "input" && s["thumb"] == true && s["focus"] == "hint")
                    return {Verdict::done, ""};
                return {Verdict::wait, "the window is not showing the clipboard image"};
            }));
    }

    // Types into the page's fields and presses Enter in the hint field.
    void ask_for_cards(const std::string& material, const std::string& hint) {
        add("ask for cards",
            [this, material, hint] {
                // The material is filled in if its box is visible, so image scenarios pass an
                // empty text. Setting `value` from a script fires no event, so an `input` event is
                // sent by hand for the page to notice the change.
                std::string script = "(function () { var c = document.getElementById('content');"
                                     " if (c && !c.classList.contains('hidden')) { c.value = " + js_text(material) +
                                     "; c.dispatchEvent(new Event('input', {bubbles: true})); }"
                                     " var h = document.getElementById('hint'); h.value = " + js_text(hint) +
                                     "; h.dispatchEvent(new Event('input', {bubbles: true})); h.focus(); })();";
                run_js(script);
                run_js(key_script("document.getElementById('hint')", "Enter", "Enter"));
            },
            page_check([this](const Json& s) -> std::pair<Verdict, std::string> {
                // An error shown in the page ends the step immediately instead of letting the 90
                // seconds pass.
                if (!std::string(s["error"]).empty()) return {Verdict::fail, "the window shows an error"};
                if (s["phase"] == "cards" && s["cards"].get<int>() > 0 && app.capture_flow().reviewing()) {
                    shown_cards = s["cards"].get<int>();
                    return {Verdict::done, ""};
                }
                return {Verdict::wait, "no cards shown"};
            }));
    }

    // Expects ask_for_cards() to have run before it, as `shown_cards` comes from there.
    // `with_image` says whether the filed cards must point to a stored image or must have none.
    void accept_cards(bool with_image) {
        add("accept the cards with Enter",
            [this] {
                // Counted before the key press, so the new cards are those from this position on.
                // With 5 cards before and 3 shown, the check waits for 8 and then looks at
                // positions 5 to 7.
                cards_before = vorn::Session().load().size();
                run_js("document.getElementById('main').focus();");
                run_js(key_script("document.getElementById('main')", "Enter", "Enter"));
            },
            [this, with_image](std::function<void(Verdict, std::string)> done) {
                auto cards = vorn::Session().load();
                if (panel_visible() || cards.size() < cards_before + shown_cards) {
                    done(Verdict::wait, "the cards were not filed (" + std::to_string(cards.size() - cards_before) + " of " +
                                            std::to_string(shown_cards) + ") or the window is still open");
                    return;
                }
                for (size_t i = cards_before; i < cards.size(); ++i) {
                    const auto& c = cards[i];
                    if (!c.accepted) return done(Verdict::fail, "a filed card is not accepted");
                    if (with_image) {
                        if (c.source.image.empty() || !fs::is_regular_file(vorn::Session().dir() / c.source.image))
                            return done(Verdict::fail, "card " + c.id + " has no stored capture image");
                    } else if (!c.source.image.empty()) {
                        return done(Verdict::fail, "a text-only card points to an image");
                    }
                }
                // The "saved" text is a flash that gives way to the count after a while. A poll
                // may come before or after that change, so either title is accepted here; the next
                // step insists on the count.
                std::string want = flash_title("\u2713 " + std::to_string(shown_cards) + " saved");
                std::string title = app.status_title_text();
                std::string settled = status_title(accepted_count(vorn::Session()));
                if (title != want && title != settled)
                    return done(Verdict::fail, "the status item shows \"" + title + "\", not \"" + want + "\"");
                done(Verdict::done, "");
            });
        // No action: it waits up to 10 seconds for the flash to end and the title to show today's
        // count.
        add("the status item counts today's cards", nullptr,
            [this](std::function<void(Verdict, std::string)> done) {
                std::string want = status_title(accepted_count(vorn::Session()));
                std::string title = app.status_title_text();
                done(title == want ? Verdict::done : Verdict::wait, "the status item shows \"" + title + "\", not \"" + want + "\"");
            },
            10);
    }

    // Opens the note with Alt+R, fills it in and clicks send. `shown_cards` is left alone, so the
    // accepting step afterwards expects the revised card to take the old one's place and the
    // number to stay the same.
    void revise_first_card() {
        add("revise the first card",
            [this] {
                run_js(key_script("document", "r", "KeyR", true));
                run_js("(function () { var n = document.getElementById('revise-note'); n.value = 'Make it shorter';"
                       " n.dispatchEvent(new Event('input', {bubbles: true}));"
                       " document.getElementById('revise-send').click(); })();");
            },
            page_check([](const Json& s) -> std::pair<Verdict, std::string> {
                std::string status = s["status"];
                if (status.find("was not revised") != std::string::npos) return {Verdict::fail, "the revision failed"};
                if (status == "Card 1 revised" && s["phase"] == "cards") return {Verdict::done, ""};
                return {Verdict::wait, "card 1 was not replaced"};
            }));
    }

    // The steps share one window: Enter on the empty capture, then material with back ends that do
    // not answer, then Esc, which also puts the configuration back.
    void failure_texts() {
        open_text();
        add("Enter without material",
            [this] { run_js(key_script("document.getElementById('hint')", "Enter", "Enter")); },
            page_check([](const Json& s) -> std::pair<Verdict, std::string> {
                if (s["error"] == std::string(NEED_MATERIAL)) return {Verdict::done, ""};
                return {Verdict::wait, "the window does not ask for the material"};
            }));
        add("an unreachable back end",
            [this] {
                saved_cfg = app.config();
                Json cfg = saved_cfg;
                // Both addresses are changed because either provider may be the configured one.
                cfg["hosted_server"] = "http://127.0.0.1:9";
                cfg["openai_base_url"] = "http://127.0.0.1:9/v1";
                app.override_config(cfg);
                run_js("(function () { var c = document.getElementById('content'); c.value = 'Some material';"
                       " c.dispatchEvent(new Event('input', {bubbles: true})); })();");
                run_js(key_script("document.getElementById('hint')", "Enter", "Enter"));
            },
            page_check([this](const Json& s) -> std::pair<Verdict, std::string> {
                std::string error = s["error"];
                // The expected text depends on the provider. For one other than these two `want`
                // stays empty, and an error of any wording passes.
                std::string provider = saved_cfg.value("provider", Json("hosted")).get<std::string>();
                std::string want =
                    provider == "hosted" ? std::string(vorn::HOSTED_UNREACHABLE)
                    : provider == "openai" ? "Could not reach the AI service. Check your internet connection and try again."
                                           : "";
                if (!error.empty() && (want.empty() || error == want)) return {Verdict::done, ""};
                // The message from the step before may still be on show when the first poll comes,
                // so it counts as `wait` and not as a wrong text.
                if (!error.empty() && error != std::string(NEED_MATERIAL))
                    return {Verdict::fail, "the window shows \"" + error + "\", not \"" + want + "\""};
                return {Verdict::wait, "no failure text shown"};
            }));
        add("discard with Esc",
            [this] {
                // Put back here so that scenarios later in the same run reach the configured back
                // end again.
                app.override_config(saved_cfg);
                run_js(key_script("document.getElementById('hint')", "Escape", "Escape"));
            },
            [this](std::function<void(Verdict, std::string)> done) {
                done(!panel_visible() && !app.capture_flow().reviewing() ? Verdict::done : Verdict::wait, "the window is still open");
            });
    }

    // Opens the figure as a region capture, switches the mode, then saves the masks as one card.
    // The mode is set by script, which fires no event, so `change` is sent by hand.
    void occlusion(const fs::path& figure) {
        open_region(figure);
        add("ask for masks",
            [this] {
                run_js("(function () { var m = document.getElementById('mode'); m.value = 'image_occlusion';"
                       " m.dispatchEvent(new Event('change', {bubbles: true})); document.getElementById('hint').focus(); })();");
                run_js(key_script("document.getElementById('hint')", "Enter", "Enter"));
            },
            page_check([this](const Json& s) -> std::pair<Verdict, std::string> {
                if (!std::string(s["error"]).empty()) return {Verdict::fail, "the window shows an error"};
                if (s["phase"] == "masks" && app.capture_flow().reviewing()) {
                    shown_cards = s["masks"].get<int>();
                    return {Verdict::done, ""};
                }
                return {Verdict::wait, "no masks shown"};
            }));
        add("group same labels and save",
            [this] {
                cards_before = vorn::Session().load().size();
                // Grouping with Alt+G has to come before Enter, since Enter files the card and
                // closes the window.
                run_js(key_script("document", "g", "KeyG", true));
                run_js("document.getElementById('main').focus();");
                run_js(key_script("document.getElementById('main')", "Enter", "Enter"));
            },
            [this](std::function<void(Verdict, std::string)> done) {
                auto cards = vorn::Session().load();
                if (panel_visible() || cards.size() < cards_before + 1) return done(Verdict::wait, "no occlusion card filed");
                const auto& c = cards.back();
                if (c.kind != vorn::CardKind::image_occlusion) return done(Verdict::fail, "the filed card is not an occlusion card");
                // Grouping must not lose masks: two masks shown must be two masks in the one filed
                // card, whatever groups they belong to.
                if (static_cast<int>(c.masks.size()) != shown_cards)
                    return done(Verdict::fail, "the card holds " + std::to_string(c.masks.size()) + " masks, the window showed " +
                                                   std::to_string(shown_cards));
                if (!fs::is_regular_file(vorn::Session().dir() / c.source.image))
                    return done(Verdict::fail, "the figure was not stored");
                done(Verdict::done, "");
            });
    }

    // Needs accepted cards in today's session, which is why the scenario files some first.
    void export_today() {
        add("export today's cards from the menu",
            [this] {
                std::error_code ec;
                // An older package is removed first, so the file found afterwards comes from this
                // export. The error code is ignored, because there may be nothing to remove.
                fs::remove(vorn::Session().export_path(), ec);
                // The entry is found by its exact title, so this text has to match the one in the
                // application's menu. The exception is caught in run_step() and fails the step.
                if (!app.activate_menu_entry("Export today's cards (.apkg)"))
                    throw vorn::Error("MenuError", "the menu has no export item");
            },
            [](std::function<void(Verdict, std::string)> done) {
                fs::path p = vorn::Session().export_path();
                std::error_code ec;
                if (!fs::is_regular_file(p, ec)) return done(Verdict::wait, "no package at " + p.string());
                // A ZIP file begins with the letters PK, which is enough to tell a package from
                // another file.
                std::string head = vorn::read_file(p).substr(0, 2);
                done(head == "PK" ? Verdict::done : Verdict::fail, "the package is not a ZIP file");
            });
    }

    fs::path image_for_region() {
        std::string given = vorn::env_or_empty("VORN_AUTOTEST_IMAGE");
        if (!given.empty()) return given;
        return write_demo_figure(work / "demo-figure.png");
    }

    // Appends the steps of a scenario and runs none of them. Combined scenarios call it again for
    // their parts, whose steps then carry the part's name; an unknown name adds nothing and
    // returns false.
    bool build(const std::string& name) {
        current_scenario = name;
        if (name == "text") {
            open_text();
            ask_for_cards("The mitral valve lies between the left atrium and the left ventricle. It has two cusps.",
                          "valve anatomy");
            accept_cards(false);
        } else if (name == "region") {
            open_region(image_for_region());
            ask_for_cards("", "");
            accept_cards(true);
        } else if (name == "clipboard") {
            open_clipboard(image_for_region());
            ask_for_cards("", "the labels");
            accept_cards(true);
        } else if (name == "revise") {
            open_text();
            ask_for_cards("Loop diuretics act on the thick ascending limb of the loop of Henle.", "");
            revise_first_card();
            accept_cards(false);
        } else if (name == "failure") {
            failure_texts();
        } else if (name == "occlusion") {
            // This scenario uses the drawn figure even when an image is given in the environment,
            // as it needs labels to mask.
            occlusion(write_demo_figure(work / "demo-figure.png"));
        } else if (name == "export") {
            open_text();
            ask_for_cards("Anki packages hold notes, cards and media in one file.", "");
            accept_cards(false);
            export_today();
        } else if (name == "demo") {
            build("text");
            build("region");
            build("export");
            current_scenario = name;
        } else if (name == "all") {
            for (const char* n : {"text", "region", "clipboard", "revise", "failure", "occlusion", "export"}) build(n);
            current_scenario = name;
        } else {
            return false;
        }
        return true;
    }
};

Autotest::Autotest(SelfCheckHost& app, std::string scenario, std::string shots_dir, std::function<void(int)> finish)
    : impl_(std::make_unique<Impl>(app, std::move(scenario), std::move(shots_dir), std::move(finish))) {}

// Removes the working directory. The form with an error code is used so that a file that cannot be
// deleted does not throw out of a destructor.
Autotest::~Autotest() {
    std::error_code ec;
    fs::remove_all(impl_->work, ec);
}

// The step list is built before anything waits, so a mistyped scenario ends with status 2 right
// away.
void Autotest::start() {
    if (!impl_->build(impl_->scenario)) {
        std::cout << "autotest: unknown scenario \"" << impl_->scenario
                  << "\" (text, region, clipboard, revise, failure, occlusion, export, demo, all)" << std::endl;
        impl_->finish(2);
        return;
    }
    // Start once the capture page is ready, as a learner's first capture would.
    auto wait_ready = std::make_shared<std::function<void()>>();
    *wait_ready = [this, wait_ready] {
        vorn::platform::WebPanel* p = impl_->app.capture_page();
        // The page is polled until it has loaded. This waiting does not count against the first
        // step, whose clock starts in run_step().
        if (p && p->loaded()) {
            impl_->run_step();
            return;
        }
        vorn::platform::call_later(0.05, *wait_ready);
    };
    // The first look is posted as well, so start() returns before any step has run.
    vorn::platform::call_after(*wait_ready);
}

}  // namespace tavrin
